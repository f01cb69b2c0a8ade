// beamdraw-size's accounting on the real image: every allocated section is split into
// named objects and the rest, with nothing counted twice.
#include <gtest/gtest.h>

#include <fstream>
#include <numeric>

#include "section_report.h"

namespace beamdraw::size {
namespace {

const std::string kImage = std::string(BEAMDRAW_FIRMWARE_DIR) + "/Beamdraw.elf";

const SectionContents* Find(const std::vector<SectionContents>& sections, const std::string& name) {
    for (const auto& s : sections)
        if (s.name == name) return &s;
    return nullptr;
}

TEST(SectionReport, AccountsForEveryByteOfTheImage) {
    const auto sections = readSections(kImage);
    for (const char* name : {".isr_vector", ".text", ".data", ".bss", "._usrstack"})
        ASSERT_NE(Find(sections, name), nullptr) << name;
    for (const auto& s : sections) {
        const auto named = std::accumulate(s.objects.begin(), s.objects.end(), std::uint64_t{0},
                                           [](std::uint64_t sum, const SectionObject& o) { return sum + o.size; });
        EXPECT_EQ(named + s.unnamed(), s.size) << s.name << ": objects overlap or overflow the section";
    }
    const auto* data = Find(sections, ".data");
    ASSERT_FALSE(data->objects.empty());
    EXPECT_EQ(data->objects.front().names, "gCommand");
    EXPECT_EQ(data->objects.front().size, 1100u);
    EXPECT_EQ(Find(sections, ".isr_vector")->objects.front().names, "ApplicationItem");
    EXPECT_FALSE(Find(sections, "._usrstack")->loaded);
}

TEST(SectionReport, AliasesAreOneObject) {
    const auto sections = readSections(kImage);
    for (const auto& o : Find(sections, ".text")->objects)
        if (o.names.find("memmove") != std::string::npos) {
            EXPECT_NE(o.names.find('='), std::string::npos) << "memmove and its __aeabi aliases share one address";
            return;
        }
    ADD_FAILURE() << "memmove not found";
}

TEST(SectionReport, RefusesWhatIsNotAnImage) {
    EXPECT_THROW(readSections("/nonexistent/Beamdraw.elf"), ImageReadError);
    const std::string text = ::testing::TempDir() + "/not-an-image.txt";
    std::ofstream(text) << "hello\n";
    EXPECT_THROW(readSections(text), ImageReadError);
}

}  // namespace
}  // namespace beamdraw::size
