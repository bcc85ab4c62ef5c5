#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qrn/manifest/FileManifest.h"
#include "qrn/manifest/Manifest.h"
#include "qrn/manifest/PackageVersionManifest.h"

namespace qrn {

// What one transfer delivers: a named, versioned set of files. Immutable after Read; shared
// between works as a pointer to const and read concurrently without locking.
class PackageManifest : public InputManifest {
public:
    using FileList = std::vector<std::shared_ptr<const FileManifest>>;

    virtual const std::string& Id() const = 0;
    virtual const std::string& Name() const = 0;
    virtual const std::string& PartnerId() const = 0;
    virtual const std::string& VersionId() const = 0;
    virtual bool Active() const = 0;
    // Every file, in document order.
    virtual const FileList& Files() const = 0;
    // The run file, alone (at most one entry).
    virtual const FileList& SequentialFiles() const = 0;
    // Every file but the run file, in document order.
    virtual const FileList& ParallelFiles() const = 0;
    virtual const std::string& RunPath() const = 0;
    // Null when the package names no run file.
    virtual std::shared_ptr<const FileManifest> RunFile() const = 0;
    // The geofence: whether the version policy lets `country` receive the package.
    virtual bool AllowsCountry(const std::string& country) const = 0;
    // The publication serial a signed manifest carries, growing with every publication of the
    // package; 0 when the document has none.
    virtual std::uint64_t Serial() const { return 0; }
    // Seconds since the epoch (UTC) after which the publisher no longer vouches for the
    // document; 0 when it does not expire.
    virtual std::uint64_t Expires() const { return 0; }
    // The channel the publisher published the document on ("current" for the document that
    // names the current version); empty when it names none. A signature covers it, so a
    // version never published as current cannot pass for the current one.
    virtual const std::string& Channel() const;

    // Sum of the files' sizes.
    std::uint64_t TotalFileSize() const;
};

class StandardPackageManifest : public PackageManifest {
public:
    static constexpr std::uint64_t kDefaultMaxFiles = 1000000;

    // A manifest listing more than `maxFiles` files is refused.
    explicit StandardPackageManifest(std::uint64_t maxFiles = kDefaultMaxFiles)
        : maxFiles_(maxFiles) {}

    // `tree` is the whole document. Throws ManifestParseException whose text begins "the
    // package manifest is malformed: " and says what is wrong, including files that name the
    // same file twice ("a" and "./a") or a file inside another ("x" and "x/y").
    void Read(const boost::property_tree::ptree& tree) override;
    // Reads the text in one pass, without the tree of the whole document; same results and
    // errors as Read of that tree.
    void ReadXml(std::stringstream& in, const ParseStep& step) override;

    const std::string& Id() const override { return id_; }
    const std::string& Name() const override { return name_; }
    const std::string& PartnerId() const override { return partnerId_; }
    const std::string& VersionId() const override { return versionId_; }
    bool Active() const override { return active_; }
    const FileList& Files() const override { return files_; }
    const FileList& SequentialFiles() const override { return sequentialFiles_; }
    const FileList& ParallelFiles() const override { return parallelFiles_; }
    const std::string& RunPath() const override { return runPath_; }
    std::shared_ptr<const FileManifest> RunFile() const override { return runFile_; }
    bool AllowsCountry(const std::string& country) const override;
    std::uint64_t Serial() const override { return serial_; }
    std::uint64_t Expires() const override { return expires_; }
    const std::string& Channel() const override { return channel_; }

    // The version policy, or null.
    const PackageVersionManifest* Version() const { return version_.get(); }

private:
    // The steps of Read after the document is parsed: `findPackage` gives the `package` element
    // and `readFiles` fills files_ from it, each throwing what Read throws.
    void Assemble(const std::function<const boost::property_tree::ptree&()>& findPackage,
                  const std::function<void(const boost::property_tree::ptree&)>& readFiles);
    // Refuses two files that name one file, or a file that is a folder of another.
    void CheckAliases() const;

    std::uint64_t maxFiles_;
    std::string id_;
    std::string name_;
    std::string partnerId_;
    std::string versionId_;
    std::string runPath_;
    bool active_ = true;
    std::uint64_t serial_ = 0;
    std::uint64_t expires_ = 0;
    std::string channel_;
    std::shared_ptr<const FileManifest> runFile_;
    FileList files_;
    FileList sequentialFiles_;
    FileList parallelFiles_;
    std::unique_ptr<PackageVersionManifest> version_;
};

}  // namespace qrn
