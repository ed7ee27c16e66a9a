// Node identities: numbering the nodes of a file, and enumerating a subtree
// in the order numbers are given.
#pragma once

#include <absl/functional/function_ref.h>

#include "ast/ast.h"

namespace ryn::ast {

// Hands out the identities of one file: FileID << 24 | 1, 2, 3 ...
class IDGen {
 public:
  explicit IDGen(FileID fileID) : fileID_(fileID) {}

  // The next identity. A file holds at most 2^24 - 1 numbered nodes; passing
  // that stops the program.
  NodeID Next();
  // How many identities were handed out.
  uint32_t Issued() const { return local_; }

 private:
  FileID fileID_;
  uint32_t local_ = 0;
};

// Stamps every node of the subtree whose ID is 0, in traversal order: the
// node itself, then its fields in declaration order (decorators last).
// Nodes that already have an identity keep it. An absent root does nothing.
void AssignIDs(Node* root, IDGen& generator);

// Calls visit with every node of the subtree in the order of AssignIDs, the
// root first. An absent root does nothing.
void EachNode(Node* root, absl::FunctionRef<void(Node*)> visit);

}  // namespace ryn::ast
