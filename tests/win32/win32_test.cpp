// The Windows backends against the real API (under Wine in CI): the registry paths of the
// settings, the port list, and a receiver message through a COM port.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../serial/pump.hpp"
#include "platform/registry.hpp"
#include "platform/tls_roots.hpp"
#include "receiver/message.hpp"
#include "serial/com_port.hpp"
#include "ui/settings.hpp"

namespace nira {
namespace {

using namespace platform;

// Detects Wine by looking for the wine_get_version export in ntdll; on Windows itself that lookup
// returns null, so the check is false there.
bool underWine() {
    const HMODULE ntdll = ::GetModuleHandleA("ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

class Win32Settings : public ::testing::Test {
  protected:
    // The process id keeps concurrent runs of this binary in separate keys, and TearDown deletes
    // the whole tree below HKEY_LOCAL_MACHINE even when an expectation failed.
    const std::string key = "SOFTWARE\\nira7-win32-test-" + std::to_string(::GetCurrentProcessId());
    void TearDown() override { ::RegDeleteTreeA(HKEY_LOCAL_MACHINE, key.c_str()); }
};

TEST_F(Win32Settings, PositionsRoundTripAsDwords) {
    ui::saveSettings(systemRegistry(), key, 3, 14);
    int port = 0;
    int speed = 0;
    ui::restoreSettings(
        systemRegistry(), key, [&](int v) { port = v; }, [&](int v) { speed = v; });
    EXPECT_EQ(port, 3);
    EXPECT_EQ(speed, 14);
    // Saving -1 checks that a negative index survives the DWORD round trip and comes back as -1,
    // not as a large unsigned number.
    ui::saveSettings(systemRegistry(), key, -1, 5);
    ui::restoreSettings(
        systemRegistry(), key, [&](int v) { port = v; }, [&](int v) { speed = v; });
    EXPECT_EQ(port, -1);
}

TEST_F(Win32Settings, AStringValueIsTheWrongType) {
    HKEY handle = nullptr;
    ASSERT_EQ(::RegCreateKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                nullptr, &handle, nullptr),
              ERROR_SUCCESS);
    // The port index is a proper four-byte REG_DWORD, while the speed is REG_SZ "ab" (three bytes
    // with its terminator), so restoring succeeds on the first value and must fail on the second.
    const DWORD one = 1;
    ::RegSetValueExA(handle, ui::kPortIndexValue, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one),
                     4);
    ::RegSetValueExA(handle, ui::kSpeedIndexValue, 0, REG_SZ, reinterpret_cast<const BYTE*>("ab"),
                     3);
    ::RegCloseKey(handle);
    int port = 0;
    try {
        ui::restoreSettings(
            systemRegistry(), key, [&](int v) { port = v; }, [](int) {});
        ADD_FAILURE() << "restored a REG_SZ";
    } catch (const ui::ERegistryException& e) {
        // The exception text names the value whose stored type is wrong.
        EXPECT_STREQ(e.what(), "Invalid data type for 'cbBaudRate.ItemIndex'");
    }
    // Restoring hands the port to its callback before it reads the speed, so the port keeps 1
    // although the call then throws.
    EXPECT_EQ(port, 1) << "the port was restored before the failure";
}

TEST(Win32Ports, ListedSortedFromTheSystem) {
    // Seeding the vector with "stale" checks that listing replaces its contents rather than
    // appending to them.
    std::vector<std::string> ports{"stale"};
    serial::ListSerialPorts(ports);
    // Sorting is checked without regard to case; each byte goes through unsigned char so tolower
    // never gets a negative value.
    const auto folded = [](std::string s) {
        std::transform(s.begin(), s.end(), s.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return s;
    };
    EXPECT_TRUE(std::is_sorted(ports.begin(), ports.end(), [&](const auto& a, const auto& b) {
        return folded(a) < folded(b);
    }));
    EXPECT_EQ(std::count(ports.begin(), ports.end(), "stale"), 0);
    // Only when NIRA7_TEST_COM is set must that port appear in the list; otherwise just the order
    // and the clearing are checked.
    if (const char* com = std::getenv("NIRA7_TEST_COM")) {
        EXPECT_NE(std::find(ports.begin(), ports.end(), com), ports.end()) << com;
    }
}

// Needs a COM port with a receiver behind it (the simulator through Wine's port mapping):
// NIRA7_TEST_COM names it.
class ComRoundTrip : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* com = std::getenv("NIRA7_TEST_COM");
        if (com == nullptr) {
            GTEST_SKIP() << "NIRA7_TEST_COM names no port";
        }
        name = com;
        // The main-thread queue is bound to the test's own thread before any port is opened in the
        // test body.
        MainThreadQueue::instance().bindToCurrentThread();
    }
    std::string name;
};

TEST_F(ComRoundTrip, MessagesArriveWholeAndAreAcknowledged) {
    serial::TBComPort port;
    port.SetPort(name);
    port.SetBaudRate(serial::br9600);
    testing::useWindowTimeouts(port);
    std::vector<std::string> chunks;
    port.OnRxChar = [&](serial::TBComPort* sender, std::int32_t) {
        ::Sleep(40);
        std::string chunk;
        sender->ReadText(chunk, receiver::kMaxChunk);
        chunks.push_back(chunk);
        // Only chunks whose kind counts as acknowledged get "<" written back.
        if (receiver::isAcknowledged(receiver::classifyChunk(chunk).kind)) {
            sender->WriteText("<");
        }
    };
    ASSERT_TRUE(port.OpenPort());
    port.WriteText("!");  // tells the receiver someone listens
    ASSERT_TRUE(testing::pumpUntil([&] { return chunks.size() >= 2; }, std::chrono::seconds(20)));
    // The string constructor with an explicit length keeps the embedded zero bytes that a plain
    // literal would cut off.
    EXPECT_EQ(chunks[0], std::string(">\x00\x0A\xFF\x10\x20\x30\x40\x50\xFF", 10));
    EXPECT_EQ(chunks[1], std::string(">\x00\xFF", 3));
    // Pumping for another 200 ms lets the last acknowledgement and pending events finish before
    // the port closes.
    testing::pumpFor(std::chrono::milliseconds(200));
    EXPECT_TRUE(port.ClosePort());
}

TEST_F(ComRoundTrip, ASecondOpenIsRefused) {
    if (underWine()) {
        GTEST_SKIP() << "Wine does not refuse a second open of a COM port";
    }
    serial::TBComPort first;
    first.SetPort(name);
    ASSERT_TRUE(first.OpenPort());
    serial::TBComPort second;
    second.SetPort(name);
    // messageOf runs the call and returns the message of what it throws, which must be the
    // busy-port message.
    EXPECT_EQ(testing::messageOf([&] { second.OpenPort(); }),
              serial::EComPort::Message(serial::cmPortBusy));
}

}  // namespace
}  // namespace nira

// OpenSSL cannot read the system's store: its roots are written out for it as PEM, which it
// can (Wine's store holds the host's authorities).
TEST(Win32TlsRoots, TheStoresAuthoritiesAreWrittenOutAsPem) {
    const auto scratch = std::filesystem::temp_directory_path() / "nira7-roots-test";
    std::filesystem::create_directories(scratch);
    // An empty fault means the roots were written, and an empty folder means they come as a single
    // file.
    const auto roots = nira::platform::systemTlsRoots(scratch);
    ASSERT_TRUE(roots.fault.empty()) << roots.fault;
    EXPECT_TRUE(roots.folder.empty());
    std::string pem;
    {
        std::ifstream in(roots.file, std::ios::binary);
        pem.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::size_t begins = 0;
    std::size_t ends = 0;
    // After each hit the search resumes one byte past where the marker began, so every marker is
    // counted once.
    for (std::size_t at = 0;
         (at = pem.find("-----BEGIN CERTIFICATE-----", at)) != std::string::npos; ++at) {
        ++begins;
    }
    for (std::size_t at = 0; (at = pem.find("-----END CERTIFICATE-----", at)) != std::string::npos;
         ++at) {
        ++ends;
    }
    EXPECT_GT(begins, 0U);
    // Equal counts of begin and end markers show that no certificate was cut off.
    EXPECT_EQ(begins, ends) << "each certificate whole";
    std::filesystem::remove_all(scratch);
}

// The event log shows a service's sentence through the listener's message table: as it is.
TEST(Win32EventLog, TheListenersMessageTableShowsASentenceAsItIs) {
    // Loading the listener as a data file and image resource maps only its resources, so none of
    // its code runs.
    const HMODULE listener = ::LoadLibraryExA(
        NIRA_LISTEN_EXE, nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(listener, nullptr) << NIRA_LISTEN_EXE;
    const char* sentence = "listening on COM3 at 4800 bit/s";
    // With FORMAT_MESSAGE_ARGUMENT_ARRAY, FormatMessage reads the inserts as an array of
    // DWORD_PTR, so the sentence's pointer fills insert 1; the va_list* cast is what that flag
    // requires.
    DWORD_PTR arguments[] = {reinterpret_cast<DWORD_PTR>(sentence)};
    char shown[256] = {};
    const DWORD length =
        ::FormatMessageA(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY, listener, 1,
                         0, shown, sizeof shown, reinterpret_cast<va_list*>(arguments));
    ::FreeLibrary(listener);
    ASSERT_GT(length, 0U);
    // Message 1 must show the sentence unchanged, followed by the CRLF that the message text ends
    // with.
    EXPECT_EQ(std::string(shown, length), std::string(sentence) + "\r\n");
}
