/*
 * Holds what all works share: links to parent and workflow, completion callbacks and a position in
 * the tree. A finished work reports upwards through CompleteCallbacks, and the parent's reaction
 * is what moves the tree on. Parent and workflow are held weakly, so a child does not keep them
 * alive, and a report to one that is gone is skipped.
 */
#include "qrn/work/Work.h"

#include <algorithm>

#include "qrn/work/CompositeWork.h"
#include "qrn/work/Workflow.h"

namespace qrn {

// Callbacks are stored as references, so they must outlive the work.
Work::Work(WorkCompleteCallback& callback) { completeCallbacks_.emplace_back(callback); }

void Work::Describe(boost::property_tree::ptree&) const {}

bool Work::Retry() const { return false; }

void Work::Describe(const WorkStatus& status, boost::property_tree::ptree& tree) const {
    Describe(tree);
    // add_child returns the new node, so the status is written below workStatus and not among the
    // work's own entries.
    auto& child = tree.add_child("workStatus", boost::property_tree::ptree());
    status.Describe(child);
}

void Work::AssignParent(std::shared_ptr<CompositeWork> parent) { parent_ = parent; }

void Work::AssignWorkflow(std::shared_ptr<Workflow> workflow) {
    workflow_ = workflow;
    AssignWorkflowToChildren(std::move(workflow));
}

void Work::AddCompleteCallback(WorkCompleteCallback& callback) {
    completeCallbacks_.emplace_back(callback);
}

// The position is the parent's path plus the index: parent {0, 2} and index 1 give {0, 2, 1}.
void Work::AssignTreeSequence(const std::vector<std::size_t>& parentSequence, std::size_t index) {
    std::vector<std::size_t> sequence;
    sequence.reserve(parentSequence.size() + 1);
    sequence.assign(parentSequence.begin(), parentSequence.end());
    sequence.push_back(index);
    treeSequence_ = std::move(sequence);
}

void Work::CompleteCallbacks(const WorkStatus& status) const {
    const std::shared_ptr<const Work> self = GetSharedFromThis();
    // The workflow first, so that it hears of an error before the parent reacts to it.
    if (auto workflow = workflow_.lock()) workflow->OnWorkComplete(self, status);
    for (WorkCompleteCallback& callback : completeCallbacks_) callback.OnWorkComplete(self, status);
    // The parent comes last because it may queue further work in response.
    if (auto parent = parent_.lock()) parent->OnWorkComplete(self, status);
}

// Compares paths element by element, a prefix coming first: {0, 2} < {0, 2, 1} < {0, 3}.
bool Work::operator<(const Work& other) const {
    return std::lexicographical_compare(treeSequence_.begin(), treeSequence_.end(),
                                        other.treeSequence_.begin(), other.treeSequence_.end());
}

}  // namespace qrn
