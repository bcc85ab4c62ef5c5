#pragma once

#include <string>

#include "qrn/manifest/Manifest.h"

namespace qrn {

// The client's public address and country as a geolocation service sees them. Not modified
// after Read.
class GeolocationManifest : public InputManifest {
public:
    virtual const std::string& IpAddress() const = 0;
    // Two-letter country code; the value the geofence compares.
    virtual const std::string& CodeAlpha2() const = 0;
    virtual const std::string& Name() const = 0;
    virtual const std::string& CodeAlpha3() const = 0;
    virtual const std::string& Continent() const = 0;
    virtual const std::string& Isp() const = 0;
};

class StandardGeolocationManifest : public GeolocationManifest {
public:
    void Read(const boost::property_tree::ptree& tree) override;

    const std::string& IpAddress() const override { return ipAddress_; }
    const std::string& CodeAlpha2() const override { return codeAlpha2_; }
    const std::string& Name() const override { return name_; }
    const std::string& CodeAlpha3() const override { return codeAlpha3_; }
    const std::string& Continent() const override { return continent_; }
    const std::string& Isp() const override { return isp_; }

private:
    std::string ipAddress_;
    std::string codeAlpha2_;
    std::string name_;
    std::string codeAlpha3_;
    std::string continent_;
    std::string isp_;
};

}  // namespace qrn
