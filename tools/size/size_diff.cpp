/*
 * Compares two FileContents by name and prints the result as text or JSON. diffFiles matches
 * sections through compare, then runs the objects inside each section through the same function,
 * so both levels follow one rule for new, gone and changed entries. Sections that kept their size
 * are looked at afterwards for objects that shifted inside them. Both printers only read the
 * finished SizeDiff and leave out the slot and RAM rows when those are empty.
 */
#include "size_diff.h"

#include "size_report.h"

#include "common/printable.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <iomanip>
#include <map>

namespace beamdraw::size {
namespace {

constexpr const char* kUnnamed = "(literals, alignment, reserved)";

// Growth before shrinkage, and within each the largest change first; then by name, so the
// order is the same on every run.
void sortGrowthFirst(std::vector<SizeChange>& changes) {
    std::sort(changes.begin(), changes.end(), [](const SizeChange& a, const SizeChange& b) {
        const std::int64_t da = a.delta(), db = b.delta();
        // The sign is tested before the magnitude, so deltas +8, -100, +40, -4 come out as +40,
        // +8, -100, -4.
        if ((da > 0) != (db > 0)) return da > 0;
        const std::int64_t ma = da < 0 ? -da : da, mb = db < 0 ? -db : db;
        return ma != mb ? ma > mb : a.name < b.name;
    });
}

// An object's sizes by its first name (aliases come and go between builds: memmove with or
// without its __aeabi names is one object), with the names to show; objects that share a
// name in one section (two static functions of one name) count together.
struct NamedSize {
    std::string names;
    std::uint64_t size = 0;
};

std::map<std::string, NamedSize> objectSizes(const SectionContents& s) {
    std::map<std::string, NamedSize> sizes;
    for (const SectionObject& o : s.objects) {
        NamedSize& entry = sizes[o.names.substr(0, o.names.find('='))];
        entry.names = o.names;
        entry.size += o.size;
    }
    // Bytes without a symbol join the map as one more entry, so a change in literals or padding
    // gets its own row. A rest of zero makes no entry, and compare then sees that side as absent.
    if (const std::uint64_t rest = s.unnamed()) {
        sizes[kUnnamed].names = kUnnamed;
        sizes[kUnnamed].size += rest;
    }
    return sizes;
}

// Walks the old entries first (changed or gone), then adds those found only in the new map. With
// a=10, b=4 before and a=12, c=6 after, the result is c +6, a +2, b -4. An entry present on both
// sides shows its newer names, and one whose size is unchanged is dropped.
std::vector<SizeChange> compare(const std::map<std::string, NamedSize>& before,
                                const std::map<std::string, NamedSize>& after) {
    std::vector<SizeChange> changes;
    for (const auto& [key, old] : before) {
        const auto it = after.find(key);
        SizeChange change{it == after.end() ? old.names : it->second.names, old.size,
                          it == after.end() ? std::nullopt : std::optional(it->second.size)};
        if (change.delta() != 0) changes.push_back(change);
    }
    for (const auto& [key, now] : after)
        if (!before.count(key)) changes.push_back({now.names, std::nullopt, now.size});
    sortGrowthFirst(changes);
    return changes;
}

// to_string supplies the minus itself, so only the plus is added; zero stays bare.
std::string signedNumber(std::int64_t value) { return (value > 0 ? "+" : "") + std::to_string(value); }

// The order of the tests matters: an absent side has no value to read, and an old size of zero
// must leave before the division. 200 -> 250 gives "+25.0%".
std::string percent(const SizeChange& c) {
    if (!c.before) return "new";
    if (!c.after) return "gone";
    if (*c.before == 0) return "";
    char text[16];
    std::snprintf(text, sizeof text, "%+.1f%%", 100.0 * static_cast<double>(c.delta()) / static_cast<double>(*c.before));
    return text;
}

std::string fromTo(const SizeChange& c) {
    return std::to_string(c.before.value_or(0)) + " -> " + std::to_string(c.after.value_or(0));
}

// The name column narrows by the indent, so the "from -> to" part starts at the same place for
// sections and for the objects below them.
void line(std::ostream& out, const SizeChange& c, const std::string& indent) {
    out << std::right << std::setw(8) << signedNumber(c.delta()) << std::setw(8) << percent(c) << "  " << indent
        << std::left << std::setw(36 - static_cast<int>(indent.size())) << printable(c.name) << " " << fromTo(c)
        << "\n";
}

// An absent side becomes null, which keeps "not there" distinct from a size of 0.
nlohmann::json changeJson(const SizeChange& c) {
    return {{"name", c.name},
            {"before", c.before ? nlohmann::json(*c.before) : nlohmann::json(nullptr)},
            {"after", c.after ? nlohmann::json(*c.after) : nlohmann::json(nullptr)},
            {"delta", c.delta()}};
}

}  // namespace

// An absent side counts as 0. Both values become signed before the subtraction, because an
// unsigned 60 - 100 would wrap instead of giving -40.
std::int64_t SizeChange::delta() const {
    return static_cast<std::int64_t>(after.value_or(0)) - static_cast<std::int64_t>(before.value_or(0));
}

SizeDiff diffFiles(const FileContents& before, const FileContents& after) {
    SizeDiff diff;
    diff.before = before.path;
    diff.after = after.path;
    // These maps point into the sections of before and after, which outlive the call; nothing in
    // the result refers to them.
    std::map<std::string, const SectionContents*> old, now;
    for (const SectionContents& s : before.sections) old[s.name] = &s;
    for (const SectionContents& s : after.sections) now[s.name] = &s;
    std::map<std::string, NamedSize> oldSizes, nowSizes;
    for (const auto& [name, s] : old) oldSizes[name] = {name, s->size};
    for (const auto& [name, s] : now) nowSizes[name] = {name, s->size};

    // An empty section is compared where one file lacks the section, so its named objects are all
    // listed as new or gone.
    static const SectionContents kAbsent;
    for (const SizeChange& section : compare(oldSizes, nowSizes)) {
        const auto o = old.find(section.name), n = now.find(section.name);
        diff.sections.push_back({section, compare(objectSizes(o == old.end() ? kAbsent : *o->second),
                                                  objectSizes(n == now.end() ? kAbsent : *n->second))});
    }
    // A section of the same size may still hold other objects (one grew, one shrank).
    for (const auto& [name, s] : old) {
        const auto n = now.find(name);
        // Sections of differing size were handled by the loop above; taking them here would list
        // them twice. What is left is a case such as 1000 bytes on both sides with one object +8
        // and another -8.
        if (n == now.end() || n->second->size != s->size) continue;
        auto objects = compare(objectSizes(*s), objectSizes(*n->second));
        if (!objects.empty()) diff.sections.push_back({{name, s->size, s->size}, std::move(objects)});
    }
    // Only linked images have addresses to measure a share of the device from, so a comparison
    // involving an object file leaves slot and ram empty.
    if (before.kind == FileKind::Image && after.kind == FileKind::Image) {
        const Footprint o = footprintOf(before), n = footprintOf(after);
        diff.slot = SizeChange{"application slot", o.slot, n.slot};
        diff.ram = SizeChange{"RAM", o.ram, n.ram};
    }
    diff.total = {"text + data + bss", before.totals().total(), after.totals().total()};
    return diff;
}

void printDiffText(std::ostream& out, const SizeDiff& diff) {
    out << printable(diff.before) << " -> " << printable(diff.after) << "\n";
    if (diff.sections.empty()) out << "no section and no object changed in size\n";
    for (const SectionChange& s : diff.sections) {
        line(out, s.section, "");
        for (const SizeChange& o : s.objects) line(out, o, "  ");
    }
    out << "\n";
    if (diff.slot) line(out, *diff.slot, "");
    if (diff.ram) line(out, *diff.ram, "");
    line(out, diff.total, "");
}

void printDiffJson(std::ostream& out, const SizeDiff& diff) {
    nlohmann::json sections = nlohmann::json::array();
    for (const SectionChange& s : diff.sections) {
        nlohmann::json objects = nlohmann::json::array();
        for (const SizeChange& o : s.objects) objects.push_back(changeJson(o));
        nlohmann::json entry = changeJson(s.section);
        entry["objects"] = std::move(objects);
        sections.push_back(std::move(entry));
    }
    nlohmann::json result{{"before", diff.before}, {"after", diff.after}, {"sections", std::move(sections)},
                          {"total", changeJson(diff.total)}};
    if (diff.slot) result["slot"] = changeJson(*diff.slot);
    if (diff.ram) result["ram"] = changeJson(*diff.ram);
    // Names may hold bytes that are not UTF-8; the replace handler substitutes them where the
    // default would throw.
    out << result.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
}

}  // namespace beamdraw::size
