/*
 * Checks how updater settings are split into lists, looked up by language and turned into a
 * TransferConfig, a description of a connection problem and a command line for the download
 * manager. Most tests fill an UpdaterParams by hand and compare what its methods return. One test
 * writes property lists to disk and reads them through posix::UpdaterParamsSource, and another
 * lets the same source declare options on a wxWidgets parser and tries argument lists on it. Where
 * one params object serves a whole test, a value stays set until it is overwritten, so the order
 * of the assignments matters.
 */
#include <wx/cmdline.h>
#include <wx/init.h>

#include "qrn/testing/TempDir.h"
#include "qrn/updater/DownloadManagerCommandLine.h"
#include "qrn/updater/UpdaterParams.h"
#include "qrn/updater/posix/UpdaterParamsSource.h"

#include <gtest/gtest.h>

namespace qrn::updater {
namespace {

// The text is cut at each ';' and a piece at its first '=' only, so "b=x=y" gives the pair b and
// "x=y". "a=" is kept with an empty value, while "c" and the empty pieces before "a" are dropped.
TEST(UpdaterParamsTest, ParseListKeepsOrderAndSkipsPiecesWithoutEquals) {
    using List = UpdaterParams::List;
    struct Case {
        std::string text;
        List pairs;
    };
    const std::vector<Case> cases = {
        {"en=English;sv=Svenska", {{"en", "English"}, {"sv", "Svenska"}}},
        {"plain", {}},
        {";;a=;b=x=y;c", {{"a", ""}, {"b", "x=y"}}},
        {"", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(UpdaterParams::ParseList(c.text), c.pairs);
    }
}

TEST(UpdaterParamsTest, LanguageLookupFallsBackToTheInitialLanguage) {
    UpdaterParams params("Marrick/Lumivo Update/ZRV");
    params.name = "A;b=c";
    EXPECT_EQ(params.GameName("de"), "A;b=c");  // no languages declared: verbatim

    params.languages = UpdaterParams::ParseList("en=English;de=Deutsch");
    params.initialLanguage = "en";
    // With languages declared the name is now read as a list. "de" finds its own entry; "fr" and
    // "EN" have none and take the entry of initialLanguage, "en".
    params.name = "en=Update;de=Aktualisierung";
    EXPECT_EQ(params.GameName("de"), "Aktualisierung");
    EXPECT_EQ(params.GameName("fr"), "Update");
    EXPECT_EQ(params.GameName("EN"), "Update");  // keys are case-sensitive
    // Only a "de" entry is left. A lookup for "fr" falls back to "en", finds nothing there either
    // and gives an empty string, not the raw text and not the German value.
    params.name = "de=Aktualisierung";
    EXPECT_EQ(params.GameName("en"), "");
    EXPECT_EQ(params.GameName("fr"), "");
    // A value with no '=' in it is returned whole even though languages are declared, so one id
    // can serve every language.
    params.packageId = "plain-id";
    EXPECT_EQ(params.PackageId("de"), "plain-id");
    params.skinBasePath = "/skins";
    params.skinId = "de=blue;en=red";
    EXPECT_EQ(params.SkinPath("de"), "/skins/blue");
}

// The settings pile up through the test: first neither is set and "?" stands in, then the tag
// alone is used, and at the end both are set and the version wins.
TEST(UpdaterParamsTest, PackageVersionIdPrefersTheTagOnlyWithoutAVersion) {
    UpdaterParams params("x");
    EXPECT_EQ(params.PackageVersionId(), "?");
    params.packageTag = "beta";
    EXPECT_EQ(params.PackageVersionId(), "beta");
    params.packageVersion = "1.2";
    EXPECT_EQ(params.PackageVersionId(), "1.2");
}

// The expected numbers fit six threads per core with a ceiling of 64: 4 cores give 24, while 16
// cores would give 96 and are held to 64. Concurrency is half the thread count and the parallel
// works equal it.
TEST(UpdaterParamsTest, TransferConfigDoublesOnlyThePool) {
    UpdaterParams params("Marrick/Lumivo Update/ZRV");
    struct Case {
        unsigned cores;
        std::uint64_t threads, concurrency, parallel;
    };
    for (const Case& c : std::vector<Case>{{4, 24, 12, 24}, {16, 64, 32, 64}, {40, 64, 32, 64}}) {
        SCOPED_TRACE(c.cores);
        const TransferConfig config = params.ToTransferConfig(c.cores);
        EXPECT_EQ(config.transferThreads, c.threads);
        EXPECT_EQ(config.workflowConcurrency, c.concurrency);
        EXPECT_EQ(config.maxParallelWorks, c.parallel);
        EXPECT_EQ(config.rateWindow, 1u);
        EXPECT_EQ(config.transfersPath, "Marrick/Lumivo Update/ZRV/transfers");
        EXPECT_EQ(config.logsPath, "Marrick/Lumivo Update/ZRV/logs");
        EXPECT_EQ(config.manifestSerialsPath, "Marrick/Lumivo Update/ZRV/manifest-serials.json");
        // No manifest host is set on the params yet, so the default must come through. Comparing
        // with a fresh TransferConfig avoids writing that default down a second time.
        EXPECT_EQ(config.manifestHost, TransferConfig(c.cores).manifestHost);
    }
    EXPECT_EQ(params.ToTransferConfig(2).geolocationUrl, TransferConfig(2).geolocationUrl);
    // From here on the optional settings are filled in, and a configuration built afterwards must
    // carry them in place of the defaults checked above.
    params.manifestHost = "cache.local";
    params.logEventTypes = 5;
    params.geolocationUrl = "http://127.0.0.1:9/geo-location";
    params.analyticsEventsHost = "127.0.0.1:7";
    params.analyticsTransferHost = "127.0.0.1:8";
    const TransferConfig config = params.ToTransferConfig(2);
    EXPECT_EQ(config.manifestHost, "cache.local");
    EXPECT_EQ(config.logEventTypes, 5);
    EXPECT_EQ(config.geolocationUrl, "http://127.0.0.1:9/geo-location");
    EXPECT_EQ(config.analyticsEventsHost, "127.0.0.1:7");
    EXPECT_EQ(config.analyticsTransferHost, "127.0.0.1:8");
}

TEST(UpdaterParamsTest, ThePublicKeyIsTrustedOnlyWhenItDecodesToAnEd25519Key) {
    UpdaterParams params("Marrick/Lumivo Update/ZRV");
    EXPECT_FALSE(params.HasPublicEdKey());
    EXPECT_TRUE(params.ToTransferConfig(2).publicEdKeys.empty());
    const std::string key = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";  // 32 bytes
    // Whitespace around the key does not make it invalid, and it is still there in the text passed
    // on. The first 40 characters are well-formed base64 but decode to just 30 bytes, so the
    // length check has to catch them.
    const std::pair<std::string, bool> cases[] = {
        {key, true},
        {" " + key + "\n", true},
        {key.substr(0, 40), false},        // truncated
        {key.substr(0, 43) + "!", false},  // not base64
        {key + key, false},                // 64 bytes
    };
    for (const auto& [text, valid] : cases) {
        SCOPED_TRACE(text);
        params.publicEdKey = text;
        EXPECT_EQ(params.HasPublicEdKey(), valid);
        // Passed on either way: a key that does not decode makes every file fail its check.
        EXPECT_EQ(params.ToTransferConfig(2).publicEdKeys, std::vector<std::string>{text});
    }
}

// The scheme and the CA bundle, from a real bundle's property list into the configuration; a
// setting that cannot be used is named by ConnectionProblem.
TEST(UpdaterParamsTest, UrlSchemeAndCaBundleFromThePropertyList) {
    testing::TempDir dir;
    dir.Write("U.app/Contents/Resources/ca.pem", "-----BEGIN CERTIFICATE-----\n");
    // Writing a file below it makes locales a folder, which gives the cases a name that exists in
    // the resources but is not a file.
    dir.Write("U.app/Contents/Resources/locales/x", "");
    const std::string resources = dir / "U.app/Contents/Resources";
    const std::string scheme = "<key>com.veltranetech.qrn.UrlScheme</key>";
    const std::string bundle = "<key>com.veltranetech.qrn.CaBundle</key>";
    struct Case {
        std::string entries;
        std::string urlScheme;  // of the configuration
        std::string caFile;     // of the configuration, below the resources
        std::string problem;    // ConnectionProblem(); empty when none
    };
    // The configuration gets scheme and path even when a problem is reported. The path is the
    // resources folder, a slash and the given name, not normalized, so "../Info.plist" stays
    // visible as "/../Info.plist".
    const std::vector<Case> cases = {
        {"", "http", "", ""},
        {scheme + "<string>https</string>", "https", "", ""},
        {scheme + "<string>https</string>" + bundle + "<string>ca.pem</string>", "https",
         "/ca.pem", ""},
        {bundle + "<string>ca.pem</string>", "http", "/ca.pem", ""},
        {scheme + "<string></string>", "http", "", ""},   // empty keeps the default
        {scheme + "<integer>1</integer>", "http", "", ""},  // not a string: ignored
        // Passed on as given, so that the service refuses it too.
        {scheme + "<string>ftp</string>", "ftp", "", "com.veltranetech.qrn.UrlScheme is \"ftp\"; "
         "it must be \"http\" or \"https\""},
        {scheme + "<string>HTTPS</string>", "HTTPS", "", "com.veltranetech.qrn.UrlScheme is "
         "\"HTTPS\"; it must be \"http\" or \"https\""},
        {scheme + "<string>https</string>" + bundle + "<string>missing.pem</string>", "https",
         "/missing.pem", "com.veltranetech.qrn.CaBundle names " + resources +
         "/missing.pem, which is not a readable file"},
        {bundle + "<string>locales</string>", "http", "/locales",
         "com.veltranetech.qrn.CaBundle names " + resources +
             "/locales, which is not a readable file"},
        // The property list exists, but outside the resources.
        {bundle + "<string>../Info.plist</string>", "http", "/../Info.plist",
         "com.veltranetech.qrn.CaBundle \"../Info.plist\" is not the name of a file in the "
         "bundle's Resources folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entries);
        // Each case overwrites the property list and reads it with a new source, so no setting
        // carries over from the case before; the resources stay the same.
        dir.Write("U.app/Contents/Info.plist", "<plist><dict>" + c.entries + "</dict></plist>");
        posix::UpdaterParamsSource source("Lumivo Update.app", "Marrick/Lumivo Update/ZRV");
        source.SetParamsFromPropertyList(posix::Bundle::Open(dir / "U.app"));
        const UpdaterParams params = source.GetParams();
        const TransferConfig config = params.ToTransferConfig(2);
        EXPECT_EQ(config.urlScheme, c.urlScheme);
        // Without a CA bundle caFile has to be empty, not the bare resources folder, hence the
        // separate branch.
        EXPECT_EQ(config.caFile, c.caFile.empty() ? "" : resources + c.caFile);
        EXPECT_EQ(params.ConnectionProblem(), c.problem);
    }
}

// Whether the declared command line accepts `args`.
bool Parses(std::vector<std::string> args) {
    // The parser takes the first element for the program name, as in main's argv. Without this one
    // the first real argument would be passed over.
    args.insert(args.begin(), "updater");
    std::vector<char*> argv;
    // The pointers lead into the strings of args, so args must not be changed between this loop
    // and the end of parsing.
    for (auto& a : args) argv.push_back(a.data());
    wxCmdLineParser parser(static_cast<int>(argv.size()), argv.data());
    posix::UpdaterParamsSource source("Lumivo Update.app", "Marrick/Lumivo Update/ZRV");
    source.InitializeCommandLine(parser);
    // Passing false keeps the usage text off the screen. Parse returns 0 on success, a positive
    // number for a syntax error and -1 when help was asked for, so only 0 counts as accepted.
    return parser.Parse(false) == 0;
}

TEST(UpdaterParamsSourceTest, CommandLineDeclarations) {
    // Keeps wxWidgets initialized for as long as the parsers below are in use; it has to outlive
    // the loop.
    wxInitializer initializer;
    ASSERT_TRUE(initializer.IsOk());
    // These two lists mark the limit on positional arguments: one hundred are accepted and one
    // more is refused.
    std::vector<std::string> hundred(100, "p"), hundredOne(101, "p");
    struct Case {
        std::vector<std::string> args;
        bool parses;
    };
    const std::vector<Case> cases = {
        {{}, true},
        {{"-psn_0_12345"}, true},
        {{"-packageVersion", "1.0", "-log", "7", "-z", "x"}, true},
        {{"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"}, true},
        {hundred, true},
        {hundredOne, false},
        {{"--x"}, false},
        {{"-q"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.empty() ? std::string("(none)") : c.args.front());
        EXPECT_EQ(Parses(c.args), c.parses);
    }
}

}  // namespace
}  // namespace qrn::updater

namespace qrn::updater {
namespace {

TEST(DownloadManagerCommandLineTest, PiecesAppearOnlyWhenSet) {
    UpdaterParams params("Marrick/Lumivo Update/ZRV");
    params.packageId = "P";
    params.name = "N";
    params.folder = "F";
    EXPECT_EQ(DownloadManagerCommandLine(params, "en", ""), " -package 'P' -name 'N' -folder 'F'");

    // A single quote cannot be escaped inside single quotes, so the string is closed, an escaped
    // quote is added and a new string is opened. A shell reads the result as the one word It's.
    params.name = "It's";
    params.manifestHost = "host:80";
    params.partnerId = "partner";
    // The call above was given "en" and printed no -locale; with languages declared the piece
    // appears. The same language also picks "blau" from the skin list, which is then joined to the
    // file name given as last argument.
    params.languages = UpdaterParams::ParseList("en=English;de=Deutsch");
    params.initialLanguage = "en";
    // packageVersion is still empty, so the tag is what ends up behind -version.
    params.packageTag = "beta";
    params.skinId = "de=blau;en=blue";
    params.logEventTypes = 7;
    EXPECT_EQ(DownloadManagerCommandLine(params, "de", "skin.ini"),
              " -host 'host:80' -id 'partner' -package 'P' -name 'It'\\''s' -folder 'F'"
              " -locale 'de' -version 'beta' -skin 'blau/skin.ini' -log 7");
}

}  // namespace
}  // namespace qrn::updater
