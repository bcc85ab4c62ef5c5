/*
 * Runs package transfers and folder checks against manifests that carry a signature for each file.
 * The fixture generates a publisher key and a second key, then lets all nodes serve sound files,
 * so a refusal comes from the signatures or the keys and not from the download. A test signs the
 * files, alters the signatures if needed, publishes the signed manifest and sets the trusted keys
 * in the configuration. Only then may it create the transfer, which takes its keys from there at
 * that moment.
 */
#include "qrn/publish/Signing.h"
#include "qrn/works/TransferRootWorks.h"

#include <gtest/gtest.h>

#include "TransferTestBase.h"

namespace qrn {
namespace {

using namespace qrn::testing;
using Signatures = std::map<std::string, std::string>;

// Package and verify trees of a package whose publisher signs every file.
class SignatureTest : public TransferTestBase {
protected:
    // Generate stores a key pair under the given path and returns the public key, and Load reads
    // the pair back. Both calls of Generate therefore have to run before the matching Load.
    SignatureTest()
        : publicKey(publish::SigningKey::Generate(keys / "publisher")),
          otherKey(publish::SigningKey::Generate(keys / "other")),
          key(publish::SigningKey::Load(keys / "publisher")),
          other(publish::SigningKey::Load(keys / "other")) {
        package = std::make_shared<TestPackage>("pa", "pk", "3.1");
        const std::uint64_t chunk = 64 * 1024;
        package->Add("bin/run.sh", "#!/bin/sh\n" + RandomBytes(200 * 1024, 1), chunk, true)
            .Add("empty.dat", "", chunk)
            .Add("data/a.bin", RandomBytes(300 * 1024 + 7, 2), chunk);
        env.manifestNode.AddFile("/geo", R"({"ip":"203.0.113.9","country_code":"SE"})");
        env.manifestNode.AddFile("/nodes/pa.xml",
                                 NodeListXml({nodes[0].get(), nodes[1].get(), nodes[2].get()}));
        for (auto& node : nodes) ServeFiles(*package, *node);
        // Execution is allowed throughout, so a run file that is not executable after a refused
        // transfer was held back by the signature check and not by this setting.
        env.config.allowExecute = true;
        // Lies in the fixture's own temporary folder, so serials recorded by one test do not
        // affect another.
        env.config.manifestSerialsPath = keys / "manifest-serials.json";
    }

    // The manifest with its detached signature by the publisher, as clients with keys need it.
    void ServeSigned(const std::string& xml) {
        package->ServeManifestOn(env.manifestNode, xml);
        // The signature covers this exact text, so the XML may not change afterwards. The
        // publisher's key signs here even if the file signatures inside come from the other key,
        // which leaves those as the thing under test.
        const std::string signature = key.SignManifest(xml);
        env.manifestNode.AddFile("/manifests/pk/current.xml.sig", signature);
        env.manifestNode.AddFile("/manifests/pk/3.1.xml.sig", signature);
    }

    // Signs the raw bytes of each file and stores the result under its path. The empty file gets
    // an entry as well: a signature over zero bytes.
    Signatures SignAll(const publish::SigningKey& by) const {
        Signatures signatures;
        for (const auto& [path, content] : package->Contents()) {
            signatures[path] =
                by.Sign(reinterpret_cast<const unsigned char*>(content.data()), content.size());
        }
        return signatures;
    }

    std::shared_ptr<TestTransfer> TransferInto(const std::string& folder) {
        TransferParams params;
        params.SetPartnerId("pa").SetPackageId("pk");
        params.transferId = "T9";
        params.destPath = folder;
        // A transfer takes the keys its service trusts when it is made.
        params.publicKeys = env.config.publicEdKeys;
        // Signatures are demanded as soon as one key is trusted. With an empty list a package
        // without signatures is accepted.
        params.signaturesRequired = !params.publicKeys.empty();
        return std::make_shared<TestTransfer>(params, env.Behavior(), KeepDelivered);
    }

    // First: the keys below are generated into it.
    TempDir keys;
    // C++ initializes members in the order of their declaration, whatever the constructor's list
    // says. The two public keys have to stay above key and other, because generating them creates
    // what those two load.
    const std::string publicKey;
    const std::string otherKey;
    const publish::SigningKey key;
    const publish::SigningKey other;
    std::shared_ptr<TestPackage> package;
};

// The table is shared by all fixtures, while the keys are generated anew for each one. A case
// therefore holds a function that derives its signatures from the current ones and not the
// signatures themselves.
struct SignatureCase {
    const char* name;
    std::function<Signatures(const Signatures& good, const Signatures& byOther)> signatures;
    // Trusted keys: "publisher" and "other" stand for the generated ones.
    std::vector<std::string> trusted;
    // None also marks the case as accepted, from which the test derives the expected result and
    // file mode.
    TransferError error;
};

const std::vector<SignatureCase>& SignatureCases() {
    // Built on the first call and kept until the program ends, so returning a reference is fine.
    // The lambdas capture nothing and so cannot hold on to a fixture that is gone.
    static const std::vector<SignatureCase> cases = {
        {"every file signed by the trusted publisher",
         [](const Signatures& good, const Signatures&) { return good; },
         {"publisher"},
         TransferError::None},
        {"the second of two trusted keys signed",
         [](const Signatures& good, const Signatures&) { return good; },
         {"other", "publisher"},
         TransferError::None},
        {"run file replaced: its signature is of other bytes",
         [](const Signatures& good, const Signatures&) {
             Signatures s = good;
             // A genuine signature by the trusted key, but over the bytes of data/a.bin. It has to
             // be refused because a signature counts for its own content alone.
             s["bin/run.sh"] = good.at("data/a.bin");
             return s;
         },
         {"publisher"},
         TransferError::PackageUnavailable},
        {"signed with a key that is not trusted",
         [](const Signatures&, const Signatures& byOther) { return byOther; },
         {"publisher"},
         TransferError::PackageUnavailable},
        {"truncated signature",
         [](const Signatures& good, const Signatures&) {
             Signatures s = good;
             // The 60 characters that remain are genuine, so this shows that a partial match is
             // not enough.
             s["bin/run.sh"] = good.at("bin/run.sh").substr(0, 60);
             return s;
         },
         {"publisher"},
         TransferError::PackageUnavailable},
        {"one file without signature",
         [](const Signatures& good, const Signatures&) {
             Signatures s = good;
             // Picks the file that has no bytes and is not run, to show that one missing signature
             // refuses the whole package, however harmless the file.
             s.erase("empty.dat");
             return s;
         },
         {"publisher"},
         TransferError::PackageUnavailable},
        {"trusted key not base64",
         [](const Signatures& good, const Signatures&) { return good; },
         {"not a key!"},
         TransferError::InvalidPublicKey},
    };
    return cases;
}

TEST_F(SignatureTest, APackageTransferRunsNothingAPublisherDidNotSign) {
    const Signatures good = SignAll(key);
    const Signatures byOther = SignAll(other);
    for (const auto& c : SignatureCases()) {
        SCOPED_TRACE(c.name);
        // A new folder for each case, so a run file made executable by an accepted case cannot be
        // mistaken for the result of a refused one.
        TempDir target;
        ServeSigned(package->ToXml("", {}, true, c.signatures(good, byOther)));
        // The configuration outlives the loop's rounds, so without this the keys of earlier cases
        // would stay trusted.
        env.config.publicEdKeys.clear();
        // A name other than "publisher" and "other" is passed on as the key text itself. That is
        // how "not a key!" reaches the transfer.
        for (const auto& name : c.trusted) {
            env.config.publicEdKeys.push_back(name == "publisher" ? publicKey
                                              : name == "other"   ? otherKey
                                                                  : name);
        }
        auto transfer = TransferInto(target.Path());
        TransferPackageWorkflowFactory factory;
        const RunOutcome outcome = transfer->RunWorkflow(factory.CreateWorkflow(transfer));
        ASSERT_TRUE(outcome.completed);
        EXPECT_EQ(ErrorOf(*outcome.status), c.error);
        const bool accepted = c.error == TransferError::None;
        EXPECT_EQ(outcome.status->result, accepted ? WorkResult::Success : WorkResult::Error);
        // The run file becomes executable only once every signature checked out.
        EXPECT_EQ(IsExecutable(target / "bin/run.sh"), accepted);
        if (!accepted) {
            ASSERT_TRUE(outcome.status->data);
            // The message has to speak of trust in each refused case, including the one where the
            // key itself cannot be read.
            EXPECT_NE(outcome.status->data->ErrorSummary().find("trusted"), std::string::npos)
                << outcome.status->data->ErrorSummary();
        }
    }
}

TEST_F(SignatureTest, VerifyingAFolderChecksSignaturesToo) {
    const Signatures good = SignAll(key);
    env.config.publicEdKeys = {publicKey};
    // The files on disk are intact in both rounds, and just the signature in the manifest differs.
    // The failure therefore cannot come from a size or a checksum.
    for (const auto& [path, content] : package->Contents()) dest.Write(path, content);
    for (const bool tampered : {false, true}) {
        SCOPED_TRACE(tampered ? "signature of other bytes" : "intact");
        Signatures signatures = good;
        // Again a genuine signature of the same key, taken from another file, as in the matching
        // transfer case.
        if (tampered) signatures["data/a.bin"] = good.at("bin/run.sh");
        ServeSigned(package->ToXml("", {}, true, signatures));
        auto transfer = TransferInto(dest.Path());
        VerifyTransferWorkflowFactory factory;
        const RunOutcome outcome = transfer->RunWorkflow(factory.CreateWorkflow(transfer));
        ASSERT_TRUE(outcome.completed);
        EXPECT_EQ(ErrorOf(*outcome.status),
                  tampered ? TransferError::PackageUnavailable : TransferError::None);
    }
}

// The manifest is served here without a detached signature, and the run file still becomes
// executable: without trusted keys, allowExecute alone decides.
TEST_F(SignatureTest, WithoutTrustedKeysUnsignedPackagesStillArrive) {
    package->ServeManifestOn(env.manifestNode, package->ToXml());
    auto transfer = TransferInto(dest.Path());
    TransferPackageWorkflowFactory factory;
    const RunOutcome outcome = transfer->RunWorkflow(factory.CreateWorkflow(transfer));
    ASSERT_TRUE(outcome.completed);
    EXPECT_EQ(outcome.status->result, WorkResult::Success);
    EXPECT_TRUE(IsExecutable(dest / "bin/run.sh"));
}

}  // namespace
}  // namespace qrn
