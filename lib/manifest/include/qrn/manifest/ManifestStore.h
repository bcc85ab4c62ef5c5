#pragma once

#include <string>
#include <vector>

#include "qrn/file/Filesystem.h"
#include "qrn/manifest/ManifestSource.h"

namespace qrn {

// Stored manifests keyed by identifier. Never throws to its users.
template <typename T>
class ManifestStore {
public:
    virtual ~ManifestStore() = default;
    // False when nothing readable is stored under `id` (`manifest` may be partly filled).
    virtual bool Get(const std::string& id, T& manifest) = 0;
    // False when `id` is stored already (it is never overwritten) or the write failed.
    virtual bool Put(const std::string& id, const T& manifest) = 0;
    // False when nothing was deleted.
    virtual bool Delete(const std::string& id) = 0;
};

// A source and sink keyed by identifier.
class ManifestStoreImpl : public ManifestSource, public ManifestSink {};

// One file per manifest below a folder of the user's application-data folder. Holds no mutable
// state: every operation is thread-safe; files are opened without the file system's lock.
class TempFileManifestStoreImpl : public ManifestStoreImpl {
public:
    // `folder` is relative to the application-data folder; `filesystem` must outlive the store.
    TempFileManifestStoreImpl(std::string folder, file::Filesystem& filesystem);
    TempFileManifestStoreImpl(const TempFileManifestStoreImpl&) = delete;
    TempFileManifestStoreImpl& operator=(const TempFileManifestStoreImpl&) = delete;

    // ManifestLocatorException when nothing is stored under `id` or its path is malformed;
    // ManifestStreamException for any other failure.
    void ReadManifestStream(const std::string& id, std::stringstream& out) override;
    // Creates the file atomically (a complete file or none); ManifestLocatorException when it
    // exists already (never overwritten) or its path is malformed, ManifestStreamException for
    // any other failure.
    void WriteManifestStream(std::stringstream& in, const std::string& id) override;
    virtual std::string GetFilename(const std::string& id) const = 0;
    // Deletes the file and the folders it leaves empty, up to the application-data folder.
    // False on any failure.
    virtual bool Delete(const std::string& id);
    // The identifiers stored, in no order; nothing when the folder cannot be read.
    std::vector<std::string> Ids() const;

private:
    void DeleteNoThrow(const std::string& root, const std::string& relative) const;

    const std::string folder_;
    file::Filesystem& filesystem_;
};

// JSON text in id + ".json".
class JsonTempFileManifestStoreImpl : public TempFileManifestStoreImpl {
public:
    using TempFileManifestStoreImpl::TempFileManifestStoreImpl;

    void ReadManifestPtree(std::stringstream& in, boost::property_tree::ptree& out) override;
    void WriteManifestPtree(const boost::property_tree::ptree& in, std::stringstream& out) override;
    std::string GetFilename(const std::string& id) const override;
};

template <typename T>
class TempFileManifestStore : public ManifestStore<T> {
public:
    bool Get(const std::string& id, T& manifest) override {
        try {
            Impl().ReadManifest(id, manifest);
            return true;
        } catch (...) {
            return false;
        }
    }

    bool Put(const std::string& id, const T& manifest) override {
        try {
            Impl().WriteManifest(id, manifest);
            return true;
        } catch (...) {
            return false;
        }
    }

    bool Delete(const std::string& id) override { return Impl().Delete(id); }
    // The identifiers stored, in no order.
    std::vector<std::string> Ids() { return Impl().Ids(); }

protected:
    virtual TempFileManifestStoreImpl& Impl() = 0;
};

template <typename T>
class JsonTempFileManifestStore : public TempFileManifestStore<T> {
public:
    JsonTempFileManifestStore(const std::string& folder, file::Filesystem& filesystem)
        : impl_(folder, filesystem) {}

protected:
    TempFileManifestStoreImpl& Impl() override { return impl_; }

private:
    JsonTempFileManifestStoreImpl impl_;
};

}  // namespace qrn
