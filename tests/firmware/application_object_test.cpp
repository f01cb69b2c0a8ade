// The Application deliverable: a relocatable object of the Application module alone,
// whose only outside references are the service table pointer, the register layer and
// the C library.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "firmware_rig.h"

namespace beamdraw::test {
namespace {

// Runs a command and returns its standard output. The exit status is not looked at, so a missing
// tool or object shows up only as empty or short text, and the tests must fail on that. The
// unique_ptr closes the pipe on every way out.
std::string Shell(const std::string& command) {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe) return {};
    std::string out;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe.get())) out += buffer;
    return out;
}

// Splits on white space and drops "U", the type letter nm prints before each undefined symbol, so
// that only names remain.
std::set<std::string> Words(const std::string& text) {
    std::istringstream in(text);
    std::set<std::string> out;
    for (std::string w; in >> w;)
        if (w != "U") out.insert(w);
    return out;
}

const std::string kObject = std::string(BEAMDRAW_FIRMWARE_DIR) + "/Application.o";

TEST(ApplicationObject, IsRelocatable) {
    const auto header = Shell("arm-none-eabi-readelf -h '" + kObject + "'");
    EXPECT_NE(header.find("REL (Relocatable file)"), std::string::npos) << header;
    EXPECT_NE(header.find("ARM"), std::string::npos) << header;
}

TEST(ApplicationObject, RefersOutsideOnlyToTheTableTheRegisterLayerAndTheCLibrary) {
    // This is an upper bound: the object may use fewer of these names, but none outside the list.
    const std::set<std::string> allowed{"ptrTavelo_API",      "RCC_APB2PeriphClockCmd", "GPIO_Init", "GPIO_ResetBits",
                                        "USART_Init",         "USART_Cmd",              "USART_SetPrescaler",
                                        "USART_IrDAConfig",   "USART_IrDACmd",          "USART_GetFlagStatus",
                                        "USART_ReceiveData",  "strstr", "strchr", "strncpy", "strlen", "atoi",
                                        "memset", "memmove"};
    const auto undefined = Words(Shell("arm-none-eabi-nm -u '" + kObject + "'"));
    // An empty set would pass the loop below without checking a single name, for example when nm
    // could not run.
    ASSERT_FALSE(undefined.empty());
    for (const auto& name : undefined) EXPECT_TRUE(allowed.count(name)) << "unexpected reference to " << name;
    EXPECT_TRUE(undefined.count("ptrTavelo_API"));
}

TEST(ApplicationObject, DefinesTheApplicationsNames) {
    // The just-symbols format leaves out addresses and type letters, which Words would otherwise
    // take for names. With -g only external symbols are listed, so a name made static would count
    // as missing.
    const auto defined = Words(Shell("arm-none-eabi-nm --defined-only -g --format=just-symbols '" + kObject + "'"));
    for (const char* name : {"Application_Name", "Application_Ini", "Application_Handler", "IRDA_GPIO_Configuration",
                             "IRDA_USART_Configuration", "MsgVersion", "gCommand", "gNext"})
        EXPECT_TRUE(defined.count(name)) << name;
    EXPECT_FALSE(defined.count("ApplicationItem")) << "the descriptor belongs to the start-up module";
}

}  // namespace
}  // namespace beamdraw::test
