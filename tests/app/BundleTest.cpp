/*
 * Tests reading an updater's settings from its bundle, from the bottom up: typed access to a
 * property list, finding a bundle from the path of its executable, and filling UpdaterParams from
 * its Info.plist. The bundles are small trees written to a temporary folder, with Plist supplying
 * the XML around the entries under test. The data folder comes from XDG_DATA_HOME, so one test
 * changes that variable for a moment and puts it back.
 */
#include <cstdlib>

#include "qrn/testing/TempDir.h"
#include "qrn/updater/posix/Bundle.h"
#include "qrn/updater/posix/UpdaterParamsSource.h"

#include <gtest/gtest.h>

namespace qrn::updater::posix {
namespace {

// The entries are inserted without escaping, so they must already be valid XML.
std::string Plist(const std::string& entries) {
    return R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
)" + entries +
           "</dict>\n</plist>\n";
}

TEST(PropertyListTest, TypedGettersFallBackOnOtherTypes) {
    const auto list = PropertyList::Parse(Plist(R"(
    <key>Text</key><string>Caf&#233; &amp; more</string>
    <key>Number</key><integer>42</integer>
    <key>Big</key><integer>99999999999</integer>
    <key>Flag</key><true/>
    <!-- a comment between entries -->
    <key>Langs</key><array><string>de</string><string>fr</string></array>
    <key>Nested</key><dict><key>a</key><string>b</string></dict>
    <key>Empty</key><string></string>
)"));
    ASSERT_TRUE(list);
    // The character reference &#233; comes back as the two UTF-8 bytes C3 A9, and &amp; as a plain
    // ampersand.
    EXPECT_EQ(list->GetString("Text", "d"), "Caf\xC3\xA9 & more");
    EXPECT_EQ(list->GetString("Number", "d"), "d");
    // A key that is present with an empty string returns that string; the default is for missing
    // keys and other types.
    EXPECT_EQ(list->GetString("Empty", "d"), "");
    EXPECT_EQ(list->GetString("Missing", "d"), "d");
    EXPECT_EQ(list->GetInt("Number", 1), 42);
    EXPECT_EQ(list->GetInt("Text", 1), 1);
    EXPECT_EQ(list->GetInt("Big", 1), 1);  // does not fit an int
    EXPECT_EQ(list->GetArray("Langs"), (PropertyList::Array{"de", "fr"}));
    EXPECT_FALSE(list->GetArray("Nested"));
    EXPECT_FALSE(list->Contains("a"));  // nested keys are not top-level keys
    // Well-formed XML is not enough: a list whose root is an array is refused too.
    EXPECT_FALSE(PropertyList::Parse("<plist><array/></plist>"));
    EXPECT_FALSE(PropertyList::Parse("not xml"));
}

TEST(BundleTest, FoundFromItsExecutableAndReadIntoTheParameters) {
    testing::TempDir dir;
    dir.Write("Updater.app/Contents/MacOS/updater", "");
    dir.Write("Updater.app/Contents/Info.plist", Plist(R"(
    <key>CFBundleExecutable</key><string>updater</string>
    <key>com.veltranetech.qrn.ManifestHost</key><string>127.0.0.1:8080</string>
    <key>com.veltranetech.qrn.PartnerId</key><string>partner</string>
    <key>com.veltranetech.qrn.Name</key><string>en=Update;de=Aktualisierung</string>
    <key>com.veltranetech.qrn.InitialLanguage</key><string>en</string>
    <key>com.veltranetech.qrn.Languages</key><string>en=English;de=Deutsch</string>
    <key>com.veltranetech.qrn.PackageTag</key><integer>3</integer>
    <key>com.veltranetech.qrn.PublicEDKey</key><string>MCowBQYDK2VwAyEA</string>
)"));
    EXPECT_FALSE(Bundle::FromExecutable(dir / "elsewhere/updater"));
    const auto bundle = Bundle::FromExecutable(dir / "Updater.app/Contents/MacOS/updater");
    ASSERT_TRUE(bundle);
    EXPECT_EQ(bundle->Path(), dir / "Updater.app");
    EXPECT_EQ(bundle->ExecutablePath(), dir / "Updater.app/Contents/MacOS/updater");

    const char* oldData = std::getenv("XDG_DATA_HOME");
    // Copied because setenv may invalidate the pointer from getenv; after this, oldData only tells
    // whether the variable was set.
    const std::string saved = oldData ? oldData : "";
    // Must come before the parameters are read, as the install folder is built from it. No ASSERT
    // may stand before the variable is restored, since leaving early would keep the changed value
    // for later tests.
    setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    UpdaterParamsSource source("Lumivo Update.app", "Marrick/Lumivo Update/ZRV");
    source.SetParamsFromPropertyList(std::nullopt);
    EXPECT_EQ(source.GetParams().installFolder, "");  // no bundle: nothing is read
    source.SetParamsFromPropertyList(bundle);
    oldData ? setenv("XDG_DATA_HOME", saved.c_str(), 1) : unsetenv("XDG_DATA_HOME");

    const UpdaterParams params = source.GetParams();
    EXPECT_EQ(params.manifestHost, "127.0.0.1:8080");
    EXPECT_EQ(params.partnerId, "partner");
    EXPECT_EQ(params.packageTag, "");  // not a string: keeps its value
    EXPECT_EQ(params.publicEdKey, "MCowBQYDK2VwAyEA");
    EXPECT_EQ(params.GameName("de"), "Aktualisierung");
    EXPECT_EQ(params.resourcesDir, dir / "Updater.app/Contents/Resources");
    // The data folder followed by the source's second argument; the skin path below adds the first
    // argument, the bundle's name, and Contents/Resources.
    EXPECT_EQ(params.installFolder, dir / "data/Marrick/Lumivo Update/ZRV");
    EXPECT_EQ(params.skinBasePath,
              dir / "data/Marrick/Lumivo Update/ZRV/Lumivo Update.app/Contents/Resources");
}

TEST(BundleTest, ExecutableNameCannotLeaveTheBundle) {
    testing::TempDir dir;
    for (const char* name : {"../../evil", "", ".."}) {
        SCOPED_TRACE(name);
        dir.Write(
            "A.app/Contents/Info.plist",
            Plist(std::string("<key>CFBundleExecutable</key><string>") + name + "</string>\n"));
        const auto bundle = Bundle::Open(dir / "A.app");
        // A bad executable name does not make the bundle unreadable: it still opens, and only
        // ExecutablePath comes back empty.
        ASSERT_TRUE(bundle);
        EXPECT_EQ(bundle->ExecutablePath(), "");
    }
}

}  // namespace
}  // namespace qrn::updater::posix
