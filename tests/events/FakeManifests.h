/*
 * Gives tests a package manifest held wholly in memory. The constructor takes a run path and a
 * list of sizes, and the accessors hand out references to what it built, so a reference is good
 * only while the package lives.
 */
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "qrn/manifest/PackageManifest.h"
#include "qrn/testing/TestManifests.h"

namespace qrn::testing {

// A package with a run path and files of the given sizes.
class FakePackage : public PackageManifest {
public:
    FakePackage(std::string runPath, const std::vector<std::uint64_t>& sizes)
        : runPath_(std::move(runPath)) {
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            // Names follow the position in the list: sizes {5, 7} give f0 with size 5 and f1 with
            // size 7.
            files_.push_back(std::make_shared<TestFileManifest>("f" + std::to_string(i), sizes[i]));
        }
    }
    // Leaves the tree unread, so the contents stay as the constructor made them.
    void Read(const boost::property_tree::ptree&) override {}
    const std::string& Id() const override { return text_; }
    const std::string& Name() const override { return text_; }
    const std::string& PartnerId() const override { return text_; }
    const std::string& VersionId() const override { return text_; }
    bool Active() const override { return true; }
    const FileList& Files() const override { return files_; }
    const FileList& SequentialFiles() const override { return none_; }
    // The same list as Files(): each file counts as parallel, and the sequential list stays empty.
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
