// The one-pass reading of package manifest text (StandardPackageManifest::ReadXml) must make of
// every document exactly what Read makes of the document's property tree: the same fields and
// files, or the same error.
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "qrn/manifest/ManifestException.h"
#include "qrn/manifest/PackageManifest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ManifestTestUtil.h"

namespace qrn {
namespace {

// Size "0" leaves the checksums empty, as a file without bytes has no chunk to sum; the default
// sizes of 4 and 4 make one chunk and so one sum. The text starts with the six characters of the
// opening tag, which some cases cut off with substr(6) to put an opening tag with attributes in
// its place.
std::string File(const std::string& path, const std::string& size = "4",
                 const std::string& chunk = "4") {
    const std::string sums = size == "0" ? "" : "0000abcd";
    return "<file><path>" + path + "</path><chunksize>" + chunk + "</chunksize><size>" + size +
           "</size><checksums>" + sums + "</checksums></file>";
}

// The id element comes first and is 11 characters long, so kFields.substr(11) is the same fields
// without an id. Moving or changing it would break the cases that cut there.
const std::string kFields =
    "<id>pk</id><name>Package</name><partnerId>pa</partnerId><versionId>2.0</versionId>";

std::string Package(const std::string& inside) { return "<package>" + inside + "</package>"; }

std::string Package(const std::string& fields, const std::string& files) {
    return Package(fields + "<files>" + files + "</files>");
}

// What a reader made of a document, in words.
std::string Outcome(std::uint64_t maxFiles,
                    const std::function<void(StandardPackageManifest&)>& read) {
    StandardPackageManifest manifest(maxFiles);
    // Both kinds of failure become text with a prefix of their own, so two readers that fail with
    // the same message but a different exception type still compare as different.
    try {
        read(manifest);
    } catch (const ManifestParseException& e) {
        return std::string("refused: \"") + e.what() + "\"";
    } catch (const std::exception& e) {
        return std::string("failed otherwise: ") + e.what();
    }
    std::ostringstream out;
    out << "id [" << manifest.Id() << "] name [" << manifest.Name() << "] partner ["
        << manifest.PartnerId() << "] version [" << manifest.VersionId() << "] run ["
        << manifest.RunPath() << "] active " << manifest.Active() << " serial " << manifest.Serial()
        << " expires " << manifest.Expires() << " sequential " << manifest.SequentialFiles().size()
        << " parallel " << manifest.ParallelFiles().size();
    // Version may be null; the policy part is then left out, so a version seen by one reader alone
    // makes the two texts differ.
    if (const auto* version = manifest.Version()) {
        out << " policy " << static_cast<int>(version->policy) << " codes";
        for (const auto& code : version->countryCodes) out << " [" << code << "]";
    }
    for (const auto& file : manifest.Files()) {
        // Digest is followed only after HasDigests says there is one; a file without digests
        // prints empty brackets.
        out << "\nfile [" << file->Path() << "] " << file->ChunkSize() << " " << file->FileSize()
            << " [" << (file->HasDigests() ? DigestToHex(*file->Digest()) : "") << "]";
        for (const auto& digest : file->ChunkDigests()) out << " " << DigestToHex(digest);
        // Sums print in decimal: the 0000abcd of File above comes out as 43981.
        for (const auto sum : file->Checksums()) out << " " << sum;
    }
    return out.str();
}

// The text is parsed inside the callback, so a parse error is turned into words by Outcome just
// like an error from Read.
std::string TreeOutcome(const std::string& text, std::uint64_t maxFiles) {
    return Outcome(maxFiles, [&](StandardPackageManifest& manifest) {
        manifest.Read(testing::ParseXml(text));
    });
}

std::string OnePassOutcome(const std::string& text, std::uint64_t maxFiles) {
    return Outcome(maxFiles, [&](StandardPackageManifest& manifest) {
        std::stringstream in(text);
        // The callback must call parse itself; one that did not would leave the manifest unread.
        manifest.ReadXml(in, [](const std::function<void()>& parse) { parse(); });
    });
}

struct Case {
    const char* what;
    std::string xml;
    // Found in the outcome of both readers.
    std::string expected;
    // Lowered to 2 by the cases on the file limit. In one of them a file with chunk size 0, a good
    // file and a comment make three entries, and the count has to be refused before the bad chunk
    // size is noticed.
    std::uint64_t maxFiles = StandardPackageManifest::kDefaultMaxFiles;
};

// The closing quote is part of the pattern, so it matches only a refusal with an empty message,
// not one that says what was wrong.
const std::string kNotWellFormed = "refused: \"\"";

// Cases where the two ways of reading could come apart. In "bad file, then not well-formed" the
// empty path comes first in the text, yet the refusal has to be the one for the stray bracket at
// the end: the tree is parsed whole before a file is looked at, so the one-pass reader may not
// report a file error until it has seen the rest.
std::vector<Case> Cases() {
    // One file of a single chunk and one of no bytes. With b/c.bin named as the run file, they
    // split into one sequential and one parallel file.
    const std::string good = File("a.bin") + File("b/c.bin", "0");
    // The order of checks matters in several rows: a missing id is reported before a bad file, an
    // empty id only after it, and of two bad files the first one counts. The truncated row keeps
    // 120 characters: 9 for the package tag, 82 of kFields, 7 for the files tag, and 22 that end
    // inside the closing tag of the first path.
    return {
        {"element form", Package(kFields, good), "file [b/c.bin] 4 0 []"},
        {"attribute form",
         "<package id='pk' name=\"Package\" partnerId = 'pa' versionId='2.0' run='r'><files>"
         "<file path='r' chunksize='4' size='4' checksums='0000ABCD' edSignature='ignored' "
         "sha256='" +
             std::string(64, 'A') + "' chunkSha256='" + std::string(64, 'b') +
             "'/>"
             "</files></package>",
         "run [r] active 1 serial 0 expires 0 sequential 1 parallel 0\nfile [r] 4 4 [" +
             std::string(64, 'a') + "] " + std::string(64, 'b') + " 43981"},
        {"element wins over attribute, first element over later ones",
         "<package id='x' name='y'><id>pk</id><id>other</id>" + kFields.substr(11) +
             "<files><file path='z'>" + File("a").substr(6) + "</files></package>",
         "id [pk] name [Package]"},
        {"text in pieces, entities and references",
         Package("<id>p<!--c-->k</id><name> Pa<![CDATA[ck<a>]]>&amp;&lt;&#65;&#x42;&#x20AC;&foo; "
                 "</name>"
                 "<partnerId>pa</partnerId><versionId>2.0</versionId>",
                 good),
         "name [ Pack<a>&<AB\xE2\x82\xAC&foo; ]"},
        {"closing tags are not compared",
         "<package>" + kFields + "<files>" + File("a") + "</fils></pkg>", "file [a] 4 4"},
        {"prolog, several top-level elements, text after a NUL byte",
         std::string("\xEF\xBB\xBF<?xml version='1.0'?><!DOCTYPE package [<!ENTITY e 'x'>]>"
                     "<?pi data?><!-- c --><other><package/></other>") +
             Package(kFields, good) + "<package><id>second</id></package>" + std::string(1, '\0') +
             "<<<",
         "id [pk]"},
        {"other top-level element only", "<pkg>" + kFields + "</pkg>",
         "refused: \"the package manifest is malformed: <package> missing\""},
        {"nested and later files elements are not the list",
         Package(kFields + "<x><files><bad/></files></x><files>" + File("a") +
                 "</files><files><bad/></files>"),
         "file [a] 4 4"},
        {"files as an attribute only", "<package files='x'>" + kFields + "</package>",
         "sequential 0 parallel 0"},
        {"no files", Package(kFields), "<files> missing"},
        {"empty files", Package(kFields + "<files/>"), "sequential 0 parallel 0"},
        {"text between files", Package(kFields, "\n " + File("a") + " \n"), "file [a]"},
        {"comment among files", Package(kFields, File("a") + "<!---->" + File("b")),
         "<files> holds \"<xmlcomment>\", not only <file>"},
        {"attribute on files", Package(kFields + "<files n='1'>" + File("a") + "</files>"),
         "<files> holds \"<xmlattr>\", not only <file>"},
        {"other element among files", Package(kFields, File("a") + "<dir>" + File("b") + "</dir>"),
         "<files> holds \"dir\", not only <file>"},
        {"first bad file is reported", Package(kFields, File("a", "4", "0") + File("../b")),
         "chunk size 0 for file \"a\""},
        {"control character from a reference", Package(kFields, File("a&#10;b")),
         "path \"a\\x0ab\" contains a control character"},
        {"file fields as attributes, element wins",
         Package(kFields,
                 "<file path='p' chunksize='0' size='9' checksums=''>" + File("q").substr(6)),
         "file [q] 4 4"},
        {"files counted before they are read",
         Package(kFields, File("a", "4", "0") + File("b") + "<!---->"), "more than 2 files", 2},
        {"attributes of files counted", Package(kFields + "<files a='1' b='2'/>"),
         "more than 2 files", 2},
        {"as many files as allowed", Package(kFields, File("a") + File("b")), "file [b]", 2},
        {"missing id comes before bad files", Package(kFields.substr(11), File("")),
         "<id> missing"},
        {"empty id comes after files", Package("<id/>" + kFields.substr(11), File("")),
         "a file has an empty path"},
        {"aliases", Package(kFields, File("a") + File("./a")), "is the same file as"},
        {"run file", Package(kFields + "<run>b/c.bin</run>", good), "sequential 1 parallel 1"},
        {"version policy",
         Package(kFields + "<version><id>2.0</id><policy>Whitelist</policy><countryCodes>"
                           "<countryCode>SE</countryCode><countryCode>DE</countryCode>"
                           "</countryCodes></version>",
                 good),
         "policy 2 codes [SE] [DE]"},
        {"comment among country codes",
         Package(kFields + "<version id='2.0' policy='Whitelist'><countryCodes><!---->"
                           "</countryCodes></version>",
                 good),
         "<version> is malformed"},
        {"serial and expires", Package(kFields + "<serial>7</serial><expires>9</expires>", good),
         "serial 7 expires 9"},
        {"bad serial", Package(kFields + "<serial>x</serial>", good), "malformed: unreadable"},
        {"bad file, then not well-formed", Package(kFields, File("")) + "<", kNotWellFormed},
        {"truncated", Package(kFields, good).substr(0, 120), kNotWellFormed},
        {"unterminated comment", Package(kFields, good + "<!-- x"), kNotWellFormed},
        {"unterminated CDATA", Package(kFields, good + "<![CDATA[ x"), kNotWellFormed},
        {"unterminated attribute", "<package id='pk>" + kFields, kNotWellFormed},
        {"attribute without quotes", "<package id=pk>" + kFields, kNotWellFormed},
        {"reference without ;", Package(kFields + "<run>&#65</run>", good), kNotWellFormed},
        {"reference beyond Unicode", Package(kFields + "<run>&#x110000;</run>", good),
         kNotWellFormed},
        {"text at the top level", "x" + Package(kFields, good), kNotWellFormed},
        {"closing tag at the top level", Package(kFields, good) + "</package>", kNotWellFormed},
        {"empty element name", Package(kFields, "< file/>"), kNotWellFormed},
        {"NUL inside an element", "<package>" + kFields + std::string(1, '\0') + "</package>",
         kNotWellFormed},
        {"nested deeper than the limit",
         [] {
             // Each round wraps what is there in one more element, so 300 rounds give 300 levels
             // below the package element, which both readers have to refuse.
             std::string deep;
             for (int i = 0; i < 300; ++i) deep = "<d>" + deep + "</d>";
             return Package(kFields + deep, "");
         }(),
         kNotWellFormed},
    };
}

TEST(StandardPackageManifest, OnePassReadMatchesTreeRead) {
    for (const auto& c : Cases()) {
        SCOPED_TRACE(c.what);
        const std::string tree = TreeOutcome(c.xml, c.maxFiles);
        // Equal outcomes alone would also pass if both readers were wrong in the same way, so the
        // tree's is first held to the text the case expects.
        EXPECT_THAT(tree, ::testing::HasSubstr(c.expected));
        EXPECT_EQ(OnePassOutcome(c.xml, c.maxFiles), tree);
    }
}

// Every prefix of a document is a truncated fetch: each must read as its tree reads.
TEST(StandardPackageManifest, OnePassReadOfEveryTruncation) {
    // Holds a declaration, a comment, an entity, attributes and a CDATA section, so that the cuts
    // fall inside each of them as well as between.
    const std::string text =
        "<?xml version='1.0'?><!-- c --><package id='pk'><name>N&amp;</name>"
        "<partnerId>pa</partnerId><versionId>1</versionId><files><file path='a' chunksize='4'>"
        "<size>4</size><checksums><![CDATA[0000abcd]]></checksums></file></files></package>";
    // Runs from the empty text up to and including the whole one.
    for (std::size_t size = 0; size <= text.size(); ++size) {
        SCOPED_TRACE(size);
        const std::string prefix = text.substr(0, size);
        // Stops at the first length that differs, as the lengths after it would probably repeat
        // the same failure.
        ASSERT_EQ(OnePassOutcome(prefix, 10), TreeOutcome(prefix, 10));
    }
    // Without this the loop could pass with every prefix refused, the full text among them.
    EXPECT_THAT(OnePassOutcome(text, 10), ::testing::HasSubstr("file [a] 4 4"));
}

}  // namespace
}  // namespace qrn
