/*
 * Turns a screen of inks into commands, and can replay their host calls on a display to read the
 * inks back. For each ink present, encodePicture builds two pixel maps: allowed, what a line may
 * cross, and needed, what still has to be set. An InkPlanner shares both and clears needed pixels
 * as it picks lines, first along runs and diagonals, then at other slopes; the pixels left over go
 * out as points. The order of the commands matters, because a later ink paints over earlier lines
 * that crossed its pixels.
 */
#include "picture_encoder.h"

#include "device/colour.h"
#include "device/display.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <array>
#include <queue>

namespace beamdraw::send {
namespace {

constexpr int kSize = InkScreen::kSize;
// White is left out because no line or point is ever composed for it: white pixels are the ones
// left as the clear made them. The order here also settles ties when encodePicture sorts by
// frequency.
constexpr std::array<Ink, 4> kInks{Ink::Black, Ink::Red, Ink::Green, Ink::Blue};

command::Colour colourOf(Ink ink) {
    switch (ink) {
    case Ink::Red: return command::Colour::Red;
    case Ink::Green: return command::Colour::Green;
    case Ink::Blue: return command::Colour::Blue;
    default: return command::Colour::Black;
    }
}

// Holds for 0 to 999 only, which covers the screen's coordinates; a negative number would count as
// one digit.
std::size_t digits(int value) { return value >= 100 ? 3 : value >= 10 ? 2 : 1; }

// Bytes a point costs in a point list: ",x,y" and a share of the command around it.
double pointBytes(int x, int y) { return 2.0 + digits(x) + digits(y) + 2.8; }

// Both ends belong to the segment.
struct Segment {
    int x1, y1, x2, y2;
};

// Wire bytes of the line command, its NUL included.
std::size_t lineBytes(Ink ink, const Segment& s) {
    return 4 + command::colourKeyword(colourOf(ink)).size() + 1 + digits(s.x1) + 1 + digits(s.y1) + 1 + 3 + 1 +
           digits(s.y2) + 1 + 1;
}

// Runs of allowed pixels along the four directions: horizontal, vertical, and both diagonals.
constexpr std::array<std::array<int, 2>, 4> kDirections{{{1, 0}, {0, 1}, {1, 1}, {1, -1}}};

// Plans the lines of one ink. Each needed pixel must also be allowed, or a run could miss it.
// lines() and slantedLines() both clear needed_, so the second sees only what the first left.
class InkPlanner {
public:
    InkPlanner(Ink ink, const std::vector<bool>& allowed, std::vector<bool>& needed)
        : ink_(ink), allowed_(allowed), needed_(needed) {}

    // Lines worth their bytes, best first, marking the pixels they set as done.
    std::vector<Segment> lines() {
        struct Candidate {
            double saving;
            Segment segment;
            // Ordered by saving so that the priority queue hands out the largest first.
            bool operator<(const Candidate& other) const { return saving < other.saving; }
        };
        std::priority_queue<Candidate> queue;
        for (const auto& d : kDirections) {
            for (int y = 0; y < kSize; ++y) {
                for (int x = 0; x < kSize; ++x) {
                    // A pixel starts a run only if the one before it in this direction is not
                    // allowed, so each longest run is found once per direction. Positions off the
                    // screen count as not allowed, which lets runs begin and end at the border.
                    if (!allowed(x, y) || allowed(x - d[0], y - d[1])) continue;  // runs start here
                    int ex = x, ey = y;
                    while (allowed(ex + d[0], ey + d[1])) ex += d[0], ey += d[1];
                    if (auto c = evaluate({x, y, ex, ey}, d)) queue.push({c->first, c->second});
                }
            }
        }
        std::vector<Segment> chosen;
        while (!queue.empty()) {
            const Candidate top = queue.top();
            queue.pop();
            const std::array<int, 2> d = direction(top.segment);
            // Savings go stale when a chosen line takes pixels that another candidate counted on.
            // They can only fall, since a lost pixel costs more as a point than the shorter cut
            // saves in digits. So a stored saving is an upper bound, and a candidate whose fresh
            // value still equals it is at least as good as the rest of the queue.
            const auto again = evaluate(top.segment, d);
            if (!again) continue;
            if (again->first < top.saving) {  // others took some of its pixels: look again later
                queue.push({again->first, again->second});
                continue;
            }
            chosen.push_back(again->second);
            // Clearing the pixels here is what lowers the later candidates' savings and keeps them
            // from being sent again as points.
            walk(again->second, d, [&](int x, int y) { needed_[index(x, y)] = false; });
        }
        return chosen;
    }

    // Then lines of any slope between pixels still to set, no longer than kReach along either
    // axis (pairs further apart are rare once runs and diagonals are taken, and many).
    std::vector<Segment> slantedLines() {
        static constexpr int kReach = 40;
        struct Candidate {
            double saving;
            Segment segment;
            bool operator<(const Candidate& other) const { return saving < other.saving; }
        };
        std::vector<std::pair<int, int>> left;
        for (int y = 0; y < kSize; ++y)
            for (int x = 0; x < kSize; ++x)
                if (needed_[index(x, y)]) left.emplace_back(x, y);  // in order of y
        std::priority_queue<Candidate> queue;
        for (std::size_t a = 0; a < left.size(); ++a) {
            // The pixels are sorted by row, so the first one more than kReach rows below ends the
            // search for this start; the column distance has no such order and is only skipped
            // over.
            for (std::size_t b = a + 1; b < left.size() && left[b].second - left[a].second <= kReach; ++b) {
                if (std::abs(left[b].first - left[a].first) > kReach) continue;
                const Segment s{left[a].first, left[a].second, left[b].first, left[b].second};
                if (auto saving = evaluateSlanted(s)) queue.push({*saving, s});
            }
        }
        std::vector<Segment> chosen;
        while (!queue.empty()) {
            const Candidate top = queue.top();
            queue.pop();
            // The same lazy check as in lines(), but the segment keeps its ends: moving an end of
            // a slanted line could change which pixels it passes through.
            const auto again = evaluateSlanted(top.segment);
            if (!again) continue;
            if (*again < top.saving) {
                queue.push({*again, top.segment});
                continue;
            }
            chosen.push_back(top.segment);
            // The pixels come from the device's segment routine, the same one evaluateSlanted
            // uses, because walk can only follow the four fixed directions.
            device::forEachSegmentPixel(top.segment.x1, top.segment.y1, top.segment.x2, top.segment.y2,
                                        [&](std::int64_t x, std::int64_t y) {
                                            needed_[index(int(x), int(y))] = false;
                                            return true;
                                        });
        }
        return chosen;
    }

private:
    // The bytes a slanted segment saves over its new pixels as points, if it crosses only
    // pixels it may and sets at least three new ones.
    std::optional<double> evaluateSlanted(const Segment& s) const {
        double pointCost = 0;
        int count = 0;
        bool inside = true;
        device::forEachSegmentPixel(s.x1, s.y1, s.x2, s.y2, [&](std::int64_t x, std::int64_t y) {
            // The assignment both records the failure and returns false to the visitor; one pixel
            // that may not be crossed rules out the whole segment.
            if (!allowed(int(x), int(y))) return inside = false;
            if (needed_[index(int(x), int(y))]) {
                pointCost += pointBytes(int(x), int(y));
                ++count;
            }
            return true;
        });
        // Pixels that are allowed but already set, or that belong to a later ink, do not count
        // towards the three.
        if (!inside || count < 3) return std::nullopt;
        const double saving = pointCost - static_cast<double>(lineBytes(ink_, s));
        if (saving <= 0) return std::nullopt;
        return saving;
    }

    static std::size_t index(int x, int y) { return static_cast<std::size_t>(y) * kSize + x; }
    // The bounds are tested before index() is used, so callers may ask about positions just off
    // the screen.
    bool allowed(int x, int y) const { return x >= 0 && y >= 0 && x < kSize && y < kSize && allowed_[index(x, y)]; }

    // Recovers the step from the signs of the differences: (5,9) to (8,6) gives {1,-1}. Only right
    // for segments along the four directions; a single pixel gets an arbitrary step, as walk stops
    // on it at once.
    static std::array<int, 2> direction(const Segment& s) {
        const int dx = (s.x2 > s.x1) - (s.x2 < s.x1), dy = (s.y2 > s.y1) - (s.y2 < s.y1);
        if (dx == 0 && dy == 0) return {1, 0};
        return {dx, dy};
    }

    template <typename F>
    static void walk(const Segment& s, const std::array<int, 2>& d, F&& visit) {
        // Reaching the second end exactly is the only way out, so d must lead straight from one
        // end to the other.
        for (int x = s.x1, y = s.y1;; x += d[0], y += d[1]) {
            visit(x, y);
            if (x == s.x2 && y == s.y2) break;
        }
    }

    // The segment cut to its first and last needed pixel, and the bytes it saves.
    std::optional<std::pair<double, Segment>> evaluate(const Segment& s, const std::array<int, 2>& d) const {
        std::optional<std::pair<int, int>> first, last;
        double pointCost = 0;
        int count = 0;
        // Adds up what the needed pixels would cost as points. Five of them with two-digit
        // coordinates come to 5 x 8.8 = 44 bytes, from which the line's own bytes are then taken.
        walk(s, d, [&](int x, int y) {
            if (!needed_[index(x, y)]) return;
            if (!first) first = {x, y};
            last = {x, y};
            pointCost += pointBytes(x, y);
            ++count;
        });
        if (count < 2) return std::nullopt;
        // Pixels in the middle that need no setting stay in the cut and are crossed; those beyond
        // the first and last needed pixel are dropped.
        const Segment cut{first->first, first->second, last->first, last->second};
        const double saving = pointCost - static_cast<double>(lineBytes(ink_, cut));
        if (saving <= 0) return std::nullopt;
        return std::pair{saving, cut};
    }

    Ink ink_;
    // Both maps belong to the caller and must outlive the planner. needed_ is also the result:
    // what is still true afterwards has to be sent as points.
    const std::vector<bool>& allowed_;
    std::vector<bool>& needed_;
};

// Commands and host calls are added together and in the same order, so replaying the intent shows
// what the commands draw.
void append(Encoding& out, const command::Composed& composed) {
    out.commands.insert(out.commands.end(), composed.commands.begin(), composed.commands.end());
    out.intent.insert(out.intent.end(), composed.intent.begin(), composed.intent.end());
}

void appendPoints(Encoding& out, Ink ink, const std::vector<command::Point>& points) {
    // An ink finished by its lines alone gets no point command.
    if (points.empty()) return;
    append(out, command::composePoints(colourOf(ink), points));
    out.points += points.size();
}

}  // namespace

std::uint64_t Encoding::wireBytes() const {
    std::uint64_t bytes = 0;
    for (const std::string& command : commands) bytes += command.size() + 1;
    return bytes;
}

Encoding encodePicture(const InkScreen& screen) {
    Encoding out;
    append(out, command::composeClear());
    // The most frequent ink first: it may cross the pixels of every ink after it.
    std::array<std::size_t, 5> counts{};
    for (int y = 0; y < kSize; ++y)
        for (int x = 0; x < kSize; ++x) ++counts[static_cast<std::size_t>(screen.at(x, y))];
    std::array<Ink, 4> order = kInks;
    // A stable sort makes ties repeatable: with Black 300, Red 900, Green 300 and Blue 0 the order
    // is Red, Black, Green, Blue, and Blue is then skipped.
    std::stable_sort(order.begin(), order.end(), [&](Ink a, Ink b) {
        return counts[static_cast<std::size_t>(a)] > counts[static_cast<std::size_t>(b)];
    });
    std::vector<bool> allowed(kSize * kSize);
    for (std::size_t i = 0; i < order.size(); ++i) {
        const Ink ink = order[i];
        if (counts[static_cast<std::size_t>(ink)] == 0) continue;
        std::vector<bool> needed(kSize * kSize);
        for (int y = 0; y < kSize; ++y) {
            for (int x = 0; x < kSize; ++x) {
                const Ink here = screen.at(x, y);
                needed[y * kSize + x] = here == ink;
                // Allowed are this ink and those after it in the order. With Red, Black, Green,
                // the lines of Black may cross Green, which is drawn later, but not Red, which
                // nothing would restore.
                allowed[y * kSize + x] = std::find(order.begin() + i, order.end(), here) != order.end();
            }
        }
        InkPlanner planner(ink, allowed, needed);
        // Runs and diagonals go first because slantedLines compares pairs of the remaining pixels,
        // and the fewer are left the less work that is.
        std::vector<Segment> lines = planner.lines();
        for (const Segment& s : planner.slantedLines()) lines.push_back(s);
        for (const auto& s : lines) {
            append(out, command::composeLine(colourOf(ink), {s.x1, s.y1}, {s.x2, s.y2}));
            ++out.lines;
        }
        std::vector<command::Point> points;
        for (int y = 0; y < kSize; ++y)
            for (int x = 0; x < kSize; ++x)
                if (needed[y * kSize + x]) points.push_back({x, y});
        appendPoints(out, ink, points);
    }
    return out;
}

Encoding encodeAsPoints(const InkScreen& screen) {
    Encoding out;
    append(out, command::composeClear());
    // Each pixel is set at most once here, so the order of the inks does not affect the result.
    for (const Ink ink : kInks) {
        std::vector<command::Point> points;
        for (int y = 0; y < kSize; ++y)
            for (int x = 0; x < kSize; ++x)
                if (screen.at(x, y) == ink) points.push_back({x, y});
        appendPoints(out, ink, points);
    }
    return out;
}

device::Display draw(const std::vector<command::HostCall>& calls) {
    device::Display display;
    for (const command::HostCall& call : calls) {
        const auto& a = call.args;
        // The colour is the last argument of each drawing call, in wire form. Calls to other
        // services leave the display as it is.
        switch (call.service) {
        case device::Service::FillArea: display.fillArea(a[0], a[1], a[2], a[3], device::decodeWireColour(a[4])); break;
        case device::Service::PlotPoint: display.plotPoint(a[0], a[1], device::decodeWireColour(a[2])); break;
        case device::Service::DrawSegment:
            display.drawSegment(a[0], a[1], a[2], a[3], device::decodeWireColour(a[4]));
            break;
        default: break;
        }
    }
    return display;
}

InkScreen inksOf(const device::Display& display) {
    InkScreen screen;
    for (unsigned y = 0; y < InkScreen::kSize; ++y) {
        for (unsigned x = 0; x < InkScreen::kSize; ++x) {
            switch (display.pixel(x, y)) {
            case device::kWhite: screen.set(x, y, Ink::White); break;
            case device::kBlack: screen.set(x, y, Ink::Black); break;
            case 0xF800: screen.set(x, y, Ink::Red); break;
            case 0x07E0: screen.set(x, y, Ink::Green); break;
            // Any value not listed above reads as Blue, so the result is meaningful only for a
            // display drawn in these inks.
            default: screen.set(x, y, Ink::Blue); break;
            }
        }
    }
    return screen;
}

}  // namespace beamdraw::send
