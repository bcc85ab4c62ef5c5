/*
 * Checks the small shared helpers: time differences, UTF-8 conversion, exception text, the
 * platform version string and the standard folders. The file-based tests write their input into a
 * temporary directory, so the result does not hang on the machine. The folder test also changes
 * process-wide environment variables. ScopedEnv records each old value before the change and puts
 * it back when the test ends, even after a failed check.
 */
#include <cstdlib>
#include <stdexcept>

#include "qrn/common/Exception.h"
#include "qrn/common/PlatformVersion.h"
#include "qrn/common/StandardFolders.h"
#include "qrn/common/StringEncoding.h"
#include "qrn/common/Timestamp.h"
#include "qrn/testing/TempDir.h"

#include <gtest/gtest.h>

namespace qrn {
namespace {

using namespace std::chrono_literals;

TEST(TimestampTest, DifferencesAreWholeMillisecondsTruncatedTowardZero) {
    const Timestamp start;
    EXPECT_EQ((Timestamp(start.TimePoint() + 999us) - start).Milliseconds(), 0u);
    // 2500 us is 2.5 ms and the half is dropped, not rounded up.
    EXPECT_EQ((Timestamp(start.TimePoint() + 2500us) - start).Milliseconds(), 2u);
    // Negative differences truncate toward zero (-1.5 ms is -1) and wrap as unsigned.
    EXPECT_EQ((start - Timestamp(start.TimePoint() + 1500us)).Milliseconds(),
              static_cast<std::uint64_t>(static_cast<unsigned long>(-1L)));
    // Minus 0.5 ms truncates to 0, so nothing wraps here; rounding down would give -1 and a huge
    // unsigned value.
    EXPECT_EQ((start - Timestamp(start.TimePoint() + 500us)).Milliseconds(), 0u);
}

TEST(StringEncodingTest, RoundTripsAndRejectsInvalidInput) {
    const std::string text = "a\xC3\xA9\xF0\x9F\x98\x80";
    const std::wstring wide = StringEncoding::Widen(text);
    EXPECT_EQ(wide.size(), 4u);  // a, é and a surrogate pair
    EXPECT_EQ(StringEncoding::Narrow(wide), text);
    // The byte 0xFF cannot occur anywhere in UTF-8, so this input is invalid at its first byte.
    EXPECT_THROW(StringEncoding::Widen("\xFF"), std::range_error);
}

TEST(ExceptionTest, ToStringIsTypeSemicolonWhat) {
    const std::runtime_error error("oops");
    EXPECT_EQ(Exception::What(error), "oops");
    EXPECT_EQ(Exception::Type(error), typeid(std::runtime_error).name());
    EXPECT_EQ(Exception::ToString(error), std::string(typeid(std::runtime_error).name()) + ";oops");
}

TEST(PlatformVersionTest, ReadsPrettyNameOrFallsBack) {
    testing::TempDir dir;
    const auto good =
        dir.Write("os-release", "NAME=x\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
    const auto none = dir.Write("other", "NAME=x\n");
    EXPECT_EQ(GetPlatformVersion(good), "Linux Debian GNU/Linux 12 (bookworm)");
    EXPECT_EQ(GetPlatformVersion(none), "Linux Unknown");
    EXPECT_EQ(GetPlatformVersion(dir / "missing"), "Linux Unknown");
    EXPECT_EQ(GlobalCachedPlatformVersion, GetPlatformVersion());
    // rfind with position 0 matches only at the start, so this is a prefix test.
    EXPECT_EQ(GlobalCachedPlatformVersion.rfind("Linux ", 0), 0u);
}

// Sets environment variables for one scope and restores them afterwards.
class ScopedEnv {
public:
    void Set(const char* name, const char* value) {
        const char* old = std::getenv(name);
        // The old value is copied before setenv or unsetenv runs, because either may invalidate
        // the pointer from getenv. An empty optional records that the variable was unset, which
        // differs from set but empty.
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        value ? setenv(name, value, 1) : unsetenv(name);
    }
    ~ScopedEnv() {
        // Newest first, so that a variable set twice ends at its oldest value. XDG_DATA_HOME below
        // is unset and then set: undoing the second step unsets it, undoing the first brings back
        // the value from before the test.
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            it->second ? setenv(it->first.c_str(), it->second->c_str(), 1)
                       : unsetenv(it->first.c_str());
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(StandardFoldersTest, FollowTheXdgVariables) {
    testing::TempDir home;
    ScopedEnv env;
    env.Set("HOME", home.Path().c_str());
    env.Set("XDG_DATA_HOME", nullptr);
    env.Set("XDG_DATA_DIRS", nullptr);
    env.Set("XDG_CONFIG_HOME", nullptr);
    EXPECT_EQ(GetApplicationDataPath(ResourceDomain::User), home / ".local/share");
    EXPECT_EQ(GetApplicationDataPath(ResourceDomain::Local), "/usr/local/share");
    // No user-dirs.dirs exists yet, so the Desktop folder under HOME is the fallback.
    EXPECT_EQ(GetDesktopPath(), home / "Desktop");

    env.Set("XDG_DATA_HOME", "/data/home");
    env.Set("XDG_DATA_DIRS", "/first:/second");
    // XDG_CONFIG_HOME is still unset, so the file is looked up in .config under HOME. The $HOME
    // inside the quoted value has to be expanded.
    home.Write(".config/user-dirs.dirs", "# comment\nXDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n");
    EXPECT_EQ(GetApplicationDataPath(ResourceDomain::User), "/data/home");
    // Only the first entry of the colon-separated list counts.
    EXPECT_EQ(GetApplicationDataPath(ResourceDomain::Local), "/first");
    EXPECT_EQ(GetDesktopPath(), home / "Schreibtisch");
}

}  // namespace
}  // namespace qrn
