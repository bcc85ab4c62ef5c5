/*
 * Reads package manifests from XML, largely assembled in Doc, and checks which documents are
 * accepted, how the files are split around the run file, and whether a country may have the
 * package. Many cases start from the default Doc, which is accepted as it stands, and change one
 * part of it, so that a refusal can be traced to that part. The version element is tested through
 * the package it sits in, because its id and run path have to agree with the package's own.
 * Refusals surface as ManifestParseException.
 */
#include <string>
#include <vector>

#include "qrn/manifest/ManifestException.h"
#include "qrn/manifest/PackageManifest.h"

#include <gtest/gtest.h>

#include "ManifestTestUtil.h"

namespace qrn {
namespace {

using testing::ReadXmlManifest;

// The chunk size is 4, so a file of 1 to 4 bytes is one chunk and has one checksum, and an empty
// file has none. The sizes used are 0, 3 and 4; a larger one would span several chunks, for which
// this text has just one checksum.
std::string File(const std::string& path, const std::string& size = "4") {
    const std::string sums = size == "0" ? "" : "0000abcd";
    return "<file><path>" + path + "</path><chunksize>4</chunksize><size>" + size +
           "</size><checksums>" + sums + "</checksums></file>";
}

// Each member holds a complete element with its tags, not a bare value, so a case can empty an
// element, change it or leave it out by assigning an empty string.
struct Doc {
    std::string id = "<id>pk</id>";
    std::string name = "<name>Package</name>";
    std::string partner = "<partnerId>pa</partnerId>";
    std::string versionId = "<versionId>2.0</versionId>";
    // Goes between versionId and files. It carries the optional elements, such as run, isActive
    // and version.
    std::string extra;
    std::string files = "<files>" + File("run.bin") + File("data/a.bin", "0") + "</files>";

    std::string Text() const {
        return "<?xml version=\"1.0\"?>\n<package>" + id + name + partner + versionId + extra +
               files + "</package>";
    }
};

// Takes a pointer to a member to say which part is replaced: With(&Doc::id, "") is the default
// document without its id.
Doc With(std::string Doc::*field, std::string value) {
    Doc doc;
    doc.*field = std::move(value);
    return doc;
}

TEST(StandardPackageManifest, DefaultIsEmptyAndActive) {
    StandardPackageManifest manifest;
    EXPECT_TRUE(manifest.Id().empty());
    EXPECT_TRUE(manifest.Active());
    EXPECT_TRUE(manifest.Files().empty());
    EXPECT_EQ(manifest.RunFile(), nullptr);
    EXPECT_EQ(manifest.TotalFileSize(), 0u);
    // No version has been read, so there is no policy to refuse a country.
    EXPECT_TRUE(manifest.AllowsCountry("DE"));
}

TEST(StandardPackageManifest, ReadsFieldsAndSplitsRunFile) {
    Doc doc;
    doc.extra = "<run>run.bin</run>";
    // The run file sits in the middle to show that it is picked out by path and not by position,
    // and that the other two keep their order. The sizes add up to 4 + 3 + 0 = 7.
    doc.files = "<files>" + File("a.bin") + File("run.bin", "3") + File("b.bin", "0") + "</files>";
    const auto manifest = ReadXmlManifest<StandardPackageManifest>(doc.Text());
    EXPECT_EQ(manifest.Id(), "pk");
    EXPECT_EQ(manifest.Name(), "Package");
    EXPECT_EQ(manifest.PartnerId(), "pa");
    EXPECT_EQ(manifest.VersionId(), "2.0");
    EXPECT_EQ(manifest.RunPath(), "run.bin");
    ASSERT_EQ(manifest.Files().size(), 3u);
    ASSERT_NE(manifest.RunFile(), nullptr);
    // These compare pointers: the run file, its entry in Files and the sequential entry are one
    // shared object, not equal copies.
    EXPECT_EQ(manifest.RunFile(), manifest.Files()[1]);
    ASSERT_EQ(manifest.SequentialFiles().size(), 1u);
    EXPECT_EQ(manifest.SequentialFiles()[0], manifest.Files()[1]);
    ASSERT_EQ(manifest.ParallelFiles().size(), 2u);
    EXPECT_EQ(manifest.ParallelFiles()[0]->Path(), "a.bin");
    EXPECT_EQ(manifest.ParallelFiles()[1]->Path(), "b.bin");
    EXPECT_EQ(manifest.TotalFileSize(), 7u);
}

TEST(StandardPackageManifest, WithoutRunEveryFileIsParallel) {
    // The default Doc contains run.bin but no run element, and the name alone does not make a file
    // the run file.
    const auto manifest = ReadXmlManifest<StandardPackageManifest>(Doc().Text());
    EXPECT_EQ(manifest.RunFile(), nullptr);
    EXPECT_TRUE(manifest.SequentialFiles().empty());
    EXPECT_EQ(manifest.ParallelFiles().size(), 2u);
}

TEST(StandardPackageManifest, DocumentTable) {
    struct Case {
        const char* what;
        std::string xml;
        bool accepted;
    };
    // The package element tolerates an unknown child, while files is strict: a comment, an
    // attribute or another element there is refused, though white space passes. A missing files
    // element fails, yet an empty one is accepted. A run path has to match a file exactly,
    // including case, and an empty run counts as none.
    const std::vector<Case> cases = {
        {"complete", Doc().Text(), true},
        {"empty files", With(&Doc::files, "<files/>").Text(), true},
        {"no files", With(&Doc::files, "").Text(), false},
        {"no id", With(&Doc::id, "").Text(), false},
        {"empty id", With(&Doc::id, "<id/>").Text(), false},
        {"empty name", With(&Doc::name, "<name></name>").Text(), false},
        {"no partnerId", With(&Doc::partner, "").Text(), false},
        {"no versionId", With(&Doc::versionId, "").Text(), false},
        {"whitespace id is kept", With(&Doc::id, "<id> </id>").Text(), true},
        {"comment among files",
         With(&Doc::files, "<files><!-- x -->" + File("a") + "</files>").Text(), false},
        {"attribute on files", With(&Doc::files, "<files n=\"1\">" + File("a") + "</files>").Text(),
         false},
        {"unknown child of files", With(&Doc::files, "<files><dir/></files>").Text(), false},
        {"text between files", With(&Doc::files, "<files>\n  " + File("a") + "\n</files>").Text(),
         true},
        {"bad file", With(&Doc::files, "<files>" + File("") + "</files>").Text(), false},
        {"traversing file",
         With(&Doc::files, "<files>" + File("../../.bashrc") + "</files>").Text(), false},
        {"traversing file in the middle",
         With(&Doc::files, "<files>" + File("a") + File("x/../../../y") + "</files>").Text(),
         false},
        {"root-only file path", With(&Doc::files, "<files>" + File("//") + "</files>").Text(),
         false},
        {"run names no file", With(&Doc::extra, "<run>missing.bin</run>").Text(), false},
        {"run differs in case", With(&Doc::extra, "<run>RUN.bin</run>").Text(), false},
        {"empty run", With(&Doc::extra, "<run/>").Text(), true},
        {"unknown child of package", With(&Doc::extra, "<extra><deep/></extra>").Text(), true},
        {"other document element", "<pkg><id>a</id></pkg>", false},
        {"not well formed", "<package><id>a</package>", false},
        {"attribute form",
         "<package id=\"pk\" name=\"n\" partnerId=\"pa\" versionId=\"1\"><files/></package>", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        StandardPackageManifest manifest;
        if (c.accepted) {
            EXPECT_NO_THROW(manifest.Read(testing::ParseXml(c.xml)));
        } else {
            // Parsing stands inside the macro because the document that is not well formed already
            // fails there, before Read is called.
            EXPECT_THROW(manifest.Read(testing::ParseXml(c.xml)), ManifestParseException);
        }
    }
}

TEST(StandardPackageManifest, AttributeAndElementForms) {
    const auto attributes = ReadXmlManifest<StandardPackageManifest>(
        "<package id=\"pk\" name=\"Package\" partnerId=\"pa\" versionId=\"2.0\" run=\"r\">"
        "<files><file path=\"r\" chunksize=\"4\" size=\"0\" checksums=\"\"/></files></package>");
    EXPECT_EQ(attributes.Id(), "pk");
    EXPECT_EQ(attributes.Name(), "Package");
    EXPECT_EQ(attributes.PartnerId(), "pa");
    EXPECT_EQ(attributes.VersionId(), "2.0");
    ASSERT_NE(attributes.RunFile(), nullptr);
    EXPECT_EQ(attributes.RunFile()->Path(), "r");

    // The element wins over the attribute, wherever it stands.
    Doc doc;
    doc.id = "<id>q</id>";
    const std::string text = doc.Text();
    // Cuts the default text at its id element and puts a new opening tag in front. The result has
    // id p as attribute and q as element, with everything after it unchanged.
    const std::string withAttribute = "<package id=\"p\">" + text.substr(text.find("<id>"));
    EXPECT_EQ(ReadXmlManifest<StandardPackageManifest>(withAttribute).Id(), "q");
}

TEST(StandardPackageManifest, IsActiveTexts) {
    struct Case {
        std::string element;
        bool active;
    };
    // Of the texts tried, the exact forms false and 0 alone switch a package off. The others leave
    // it active, including FALSE, a text with a leading space and an empty element.
    const std::vector<Case> cases = {
        {"", true},
        {"<isActive>true</isActive>", true},
        {"<isActive>1</isActive>", true},
        {"<isActive>false</isActive>", false},
        {"<isActive>0</isActive>", false},
        {"<isActive>no</isActive>", true},
        {"<isActive>FALSE</isActive>", true},
        {"<isActive> false</isActive>", true},
        {"<isActive/>", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.element);
        EXPECT_EQ(
            ReadXmlManifest<StandardPackageManifest>(With(&Doc::extra, c.element).Text()).Active(),
            c.active);
    }
    const auto attribute = ReadXmlManifest<StandardPackageManifest>(
        "<package id=\"p\" name=\"n\" partnerId=\"pa\" versionId=\"v\" isActive=\"0\"><files/>"
        "</package>");
    EXPECT_FALSE(attribute.Active());
}

std::string Version(const std::string& body) { return "<version>" + body + "</version>"; }

TEST(PackageVersionManifest, PolicyRules) {
    struct Case {
        const char* what;
        std::string extra;  // run and version elements of the package (versionId 2.0)
        bool accepted;
    };
    const std::string codes = "<countryCodes><countryCode>DE</countryCode></countryCodes>";
    // The version id has to equal the package's versionId, 2.0 here, and run has to be the same in
    // both or absent from both. Country codes need a policy, but a policy needs no codes, and an
    // empty countryCodes element without a policy passes because it lists nothing. A code of three
    // letters or none is refused, and policy names are case-sensitive.
    const std::vector<Case> cases = {
        {"id only", Version("<id>2.0</id>"), true},
        {"no id", Version("<policy>None</policy>"), false},
        {"empty id", Version("<id/>"), false},
        {"id differs", Version("<id>2.1</id>"), false},
        {"run matches", "<run>run.bin</run>" + Version("<id>2.0</id><run>run.bin</run>"), true},
        {"run only in version", Version("<id>2.0</id><run>run.bin</run>"), false},
        {"run only in package", "<run>run.bin</run>" + Version("<id>2.0</id>"), false},
        {"codes without policy", Version("<id>2.0</id>" + codes), false},
        {"codes with empty policy", Version("<id>2.0</id><policy/>" + codes), false},
        {"codes with policy", Version("<id>2.0</id><policy>Whitelist</policy>" + codes), true},
        {"policy without codes", Version("<id>2.0</id><policy>Blacklist</policy>"), true},
        {"policy in lower case", Version("<id>2.0</id><policy>whitelist</policy>"), false},
        {"unknown policy", Version("<id>2.0</id><policy>Greylist</policy>"), false},
        {"three-letter code",
         Version("<id>2.0</id><policy>Whitelist</policy><countryCodes><countryCode>DEU"
                 "</countryCode></countryCodes>"),
         false},
        {"empty code",
         Version("<id>2.0</id><policy>Whitelist</policy><countryCodes><countryCode/>"
                 "</countryCodes>"),
         false},
        {"other child of countryCodes",
         Version("<id>2.0</id><policy>Whitelist</policy><countryCodes><country>DE</country>"
                 "</countryCodes>"),
         false},
        {"comment in countryCodes",
         Version("<id>2.0</id><policy>Whitelist</policy><countryCodes><!--x--></countryCodes>"),
         false},
        {"empty countryCodes", Version("<id>2.0</id><countryCodes/>"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        StandardPackageManifest manifest;
        // Parsed outside the macros, so a document that fails to parse cannot pass for a refusal
        // by Read.
        const auto tree = testing::ParseXml(With(&Doc::extra, c.extra).Text());
        if (c.accepted) {
            EXPECT_NO_THROW(manifest.Read(tree));
        } else {
            EXPECT_THROW(manifest.Read(tree), ManifestParseException);
        }
    }
}

TEST(PackageVersionManifest, ToPolicy) {
    const PackageVersionManifest version;
    using Policy = PackageVersionManifest::Policy;
    // An empty text maps to Unset, which is distinct from None. The rule on country codes needs
    // the difference: codes are refused without a policy but accepted with an explicit None.
    EXPECT_EQ(version.ToPolicy(""), Policy::Unset);
    EXPECT_EQ(version.ToPolicy("None"), Policy::None);
    EXPECT_EQ(version.ToPolicy("Whitelist"), Policy::Whitelist);
    EXPECT_EQ(version.ToPolicy("Blacklist"), Policy::Blacklist);
    EXPECT_THROW(version.ToPolicy("none"), ManifestParseException);
    EXPECT_THROW(version.ToPolicy(" None"), ManifestParseException);
}

TEST(StandardPackageManifest, AllowsCountry) {
    // One code is upper case and one lower case, to show that codes are compared as written: fr
    // matches fr but not FR.
    const std::string codes =
        "<countryCodes><countryCode>DE</countryCode><countryCode>fr</countryCode></countryCodes>";
    struct Case {
        std::string policy;
        std::string codes;
        std::string country;
        bool allowed;
    };
    const std::vector<Case> cases = {
        {"None", codes, "DE", true},
        {"", "", "DE", true},  // unset becomes None
        {"Whitelist", codes, "DE", true},
        {"Whitelist", codes, "de", false},  // case-sensitive
        {"Whitelist", codes, "fr", true},
        {"Whitelist", codes, "FR", false},
        {"Whitelist", codes, "US", false},
        {"Whitelist", "", "DE", false},  // no codes: refuses every country
        {"Blacklist", codes, "DE", false},
        {"Blacklist", codes, "de", true},
        {"Blacklist", codes, "US", true},
        {"Blacklist", "", "DE", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.policy + " " + c.country);
        // An empty policy leaves the element out altogether, so this case tests a version without
        // one.
        const std::string policy = c.policy.empty() ? "" : "<policy>" + c.policy + "</policy>";
        const auto manifest = ReadXmlManifest<StandardPackageManifest>(
            With(&Doc::extra, Version("<id>2.0</id>" + policy + c.codes)).Text());
        EXPECT_EQ(manifest.AllowsCountry(c.country), c.allowed);
    }
    // No version at all: every country.
    EXPECT_TRUE(ReadXmlManifest<StandardPackageManifest>(Doc().Text()).AllowsCountry("XX"));
}

TEST(StandardPackageManifest, ReadAgainReplacesEverything) {
    StandardPackageManifest manifest;
    Doc first;
    first.extra = "<run>run.bin</run>";
    manifest.Read(testing::ParseXml(first.Text()));
    Doc second;
    second.id = "<id>other</id>";
    // The second document has no run element and a single new file, so a run file or list entry
    // kept from the first would show below.
    second.files = "<files>" + File("x.bin") + "</files>";
    manifest.Read(testing::ParseXml(second.Text()));
    EXPECT_EQ(manifest.Id(), "other");
    EXPECT_EQ(manifest.RunFile(), nullptr);
    EXPECT_TRUE(manifest.SequentialFiles().empty());
    ASSERT_EQ(manifest.Files().size(), 1u);
    EXPECT_EQ(manifest.ParallelFiles().size(), 1u);
}

}  // namespace
}  // namespace qrn
