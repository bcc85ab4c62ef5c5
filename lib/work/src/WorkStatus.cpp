/*
 * Writes the outcome of a work into a property tree, nesting the extra data under its own key only
 * when there is some.
 */
#include "qrn/work/WorkStatus.h"

#include <string>

namespace qrn {

std::string WorkStatusData::ErrorSummary() const { return {}; }

void WorkStatus::Describe(boost::property_tree::ptree& tree) const {
    tree.put("result", std::to_string(static_cast<unsigned>(result)));
    tree.put("retry", std::string(retry ? "true" : "false"));
    if (data) {
        boost::property_tree::ptree child;
        data->Describe(child);
        tree.add_child("data", child);
    }
}

}  // namespace qrn
