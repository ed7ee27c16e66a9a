// The analysis of one program is a fixed list of named passes run in order
// over one compilation context. A pass has a name and one operation, Run;
// the first pass that fails ends the run with "<name>: <its error>".
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "support/error.h"

namespace ryn::pipeline {

template <typename C>
class Pass {
 public:
  virtual ~Pass() = default;
  virtual std::string_view Name() const = 0;
  virtual support::Error Run(C& ctx) const = 0;
};

// The one implementation of Pass: a name and a function.
template <typename C>
class funcPass final : public Pass<C> {
 public:
  funcPass(std::string name, std::function<support::Error(C&)> fn) : name_(std::move(name)), fn_(std::move(fn)) {}

  std::string_view Name() const override { return name_; }
  support::Error Run(C& ctx) const override { return fn_(ctx); }

 private:
  const std::string name_;
  const std::function<support::Error(C&)> fn_;
};

template <typename C>
std::shared_ptr<const Pass<C>> NewPass(std::string name, std::function<support::Error(C&)> fn) {
  return std::make_shared<funcPass<C>>(std::move(name), std::move(fn));
}

}  // namespace ryn::pipeline
