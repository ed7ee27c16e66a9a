/*
 * Builds the ordered lists of named passes and runs them over one shared context, through which
 * alone a phase hands results to the next, since Run returns nothing but an error.
 */
#include "pipeline/phases.h"

#include "transform/builtins/builtins.h"
#include "transform/elaborate/pass.h"
#include "transform/imports/imports.h"
#include "transform/lower/lower.h"
#include "transform/markers/markers.h"
#include "transform/resolve/resolve.h"
#include "transform/solver/solver.h"
#include "transform/validate/validate.h"

namespace ryn::pipeline {

std::vector<Phase> All() {
  std::vector<Phase> phases;
  phases.push_back(Phase{"imports", transform::imports::Pass()});
  phases.push_back(Phase{"fn-desugar", transform::elaborate::FnDesugarPass()});
  phases.push_back(Phase{"builtins", transform::builtins::Pass()});
  phases.push_back(Phase{"elaborate", transform::elaborate::Pass()});
  phases.push_back(Phase{"resolve", transform::resolve::Pass()});
  phases.push_back(Phase{"markers", transform::markers::Pass()});
  phases.push_back(Phase{"solver", transform::solver::Pass()});
  phases.push_back(Phase{"validate", transform::validate::Pass()});
  return phases;
}

std::vector<Phase> Emit() {
  // Starts from All, so a phase added there also runs, in the same place, before lowering.
  std::vector<Phase> phases = All();
  phases.push_back(Phase{"lower", transform::lower::Pass()});
  return phases;
}

support::Error RunPhases(const std::vector<Phase>& phases, transform::Context& ctx) {
  for (const Phase& phase : phases) {
    // An Error tests true when it holds a failure; later phases are then skipped. An empty list
    // succeeds.
    if (support::Error err = phase.Pass->Run(ctx)) return support::Error::Wrap(phase.Name, err);
  }
  return support::Error();
}

}  // namespace ryn::pipeline
