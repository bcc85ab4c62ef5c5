#pragma once

#include <memory>
#include <string>
#include <vector>

#include "qrn/manifest/FileManifest.h"
#include "qrn/manifest/PackageManifest.h"

namespace qrn::testing {

// A file of a given size; only the fields the status records read.
class FakeFile : public FileManifest {
public:
    FakeFile(std::string path, std::uint64_t size) : path_(std::move(path)), size_(size) {}
    void Read(const boost::property_tree::ptree&) override {}
    const std::string& Path() const override { return path_; }
    const std::uint64_t& ChunkSize() const override { return size_; }
    const std::uint64_t& FileSize() const override { return size_; }
    const std::vector<std::uint32_t>& Checksums() const override { return checksums_; }
    const std::string& EdSignature() const override { return edSignature_; }

private:
    std::string path_;
    std::uint64_t size_;
    std::vector<std::uint32_t> checksums_;
    std::string edSignature_;
};

// A package with a run path and files of the given sizes.
class FakePackage : public PackageManifest {
public:
    FakePackage(std::string runPath, const std::vector<std::uint64_t>& sizes)
        : runPath_(std::move(runPath)) {
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            files_.push_back(std::make_shared<FakeFile>("f" + std::to_string(i), sizes[i]));
        }
    }
    void Read(const boost::property_tree::ptree&) override {}
    const std::string& Id() const override { return text_; }
    const std::string& Name() const override { return text_; }
    const std::string& PartnerId() const override { return text_; }
    const std::string& VersionId() const override { return text_; }
    bool Active() const override { return true; }
    const FileList& Files() const override { return files_; }
    const FileList& SequentialFiles() const override { return none_; }
    const FileList& ParallelFiles() const override { return files_; }
    const std::string& RunPath() const override { return runPath_; }
    std::shared_ptr<const FileManifest> RunFile() const override { return nullptr; }
    bool AllowsCountry(const std::string&) const override { return true; }

private:
    std::string runPath_;
    std::string text_ = "x";
    FileList files_;
    FileList none_;
};

}  // namespace qrn::testing
