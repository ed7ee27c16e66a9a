#include "transform/lir/lir.h"

#include <cxxabi.h>

#include <cstdlib>
#include <type_traits>
#include <typeinfo>

#include "ast/ast.h"
#include "support/fatal.h"

namespace ryn::transform::lir {

static_assert(std::is_same_v<NodeID, ast::NodeID>);

namespace {

// The dynamic type name of a node, for the message of a broken invariant.
std::string TypeName(const Node& node) {
  const char* mangled = typeid(node).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : mangled;
  std::free(demangled);
  return name;
}

}  // namespace

std::string_view String(OpKind op) {
  switch (op) {
#define RYN_LIR_OP_TEXT(name, number, text) \
  case OpKind::name:                        \
    return text;
    RYN_LIR_OPS(RYN_LIR_OP_TEXT)
#undef RYN_LIR_OP_TEXT
  }
  return "invalid";
}

std::string_view KindName(NodeKind kind) {
  switch (kind) {
#define RYN_LIR_KIND_NAME(name) \
  case NodeKind::name:          \
    return #name;
    RYN_LIR_NODE_KINDS(RYN_LIR_KIND_NAME)
#undef RYN_LIR_KIND_NAME
  }
  return "invalid";
}

void Walk(Node* node, const std::function<void(Node*)>& visit) {
  if (node == nullptr) return;
  visit(node);
  auto each = [&](const std::vector<Node*>& list) {
    for (Node* child : list) Walk(child, visit);
  };
  switch (node->Kind) {
    case NodeKind::Br:
    case NodeKind::Get:
    case NodeKind::GlobalGet:
    case NodeKind::Const:
    case NodeKind::SizeOf:
    case NodeKind::AlignOf:
    case NodeKind::WitnessRef:
    case NodeKind::DeferRunAll:
      return;
    case NodeKind::Block:
      return each(node->As<Block>()->Stmts);
    case NodeKind::Loop:
      return Walk(node->As<Loop>()->Body, visit);
    case NodeKind::BrIf:
      return Walk(node->As<BrIf>()->Cond, visit);
    case NodeKind::If: {
      auto* n = node->As<If>();
      Walk(n->Cond, visit);
      Walk(n->Then, visit);
      return Walk(n->Else, visit);
    }
    case NodeKind::Switch: {
      auto* n = node->As<Switch>();
      Walk(n->Subject, visit);
      for (const SwitchArm& arm : n->Arms) Walk(arm.Body, visit);
      return Walk(n->Default, visit);
    }
    case NodeKind::Return:
      return Walk(node->As<Return>()->Value, visit);
    case NodeKind::Panic:
      return Walk(node->As<Panic>()->Reason, visit);
    case NodeKind::Let:
      return Walk(node->As<Let>()->Init, visit);
    case NodeKind::Set:
      return Walk(node->As<Set>()->Value, visit);
    case NodeKind::AddrOf:
      return Walk(node->As<AddrOf>()->Place, visit);
    case NodeKind::Load:
      return Walk(node->As<Load>()->Ptr, visit);
    case NodeKind::Store: {
      auto* n = node->As<Store>();
      Walk(n->Ptr, visit);
      return Walk(n->Value, visit);
    }
    case NodeKind::PtrAdd: {
      auto* n = node->As<PtrAdd>();
      Walk(n->Ptr, visit);
      return Walk(n->Delta, visit);
    }
    case NodeKind::GlobalSet:
      return Walk(node->As<GlobalSet>()->Value, visit);
    case NodeKind::Cast:
      return Walk(node->As<Cast>()->Operand, visit);
    case NodeKind::Reinterpret:
      return Walk(node->As<Reinterpret>()->Operand, visit);
    case NodeKind::UnOp:
      return Walk(node->As<UnOp>()->Operand, visit);
    case NodeKind::BinOp: {
      auto* n = node->As<BinOp>();
      Walk(n->L, visit);
      return Walk(n->R, visit);
    }
    case NodeKind::MakeStruct:
      return each(node->As<MakeStruct>()->Fields);
    case NodeKind::MakeArray:
      return each(node->As<MakeArray>()->Elems);
    case NodeKind::StructCopy:
      return Walk(node->As<StructCopy>()->From, visit);
    case NodeKind::FieldGet:
      return Walk(node->As<FieldGet>()->Subject, visit);
    case NodeKind::FieldSet: {
      auto* n = node->As<FieldSet>();
      Walk(n->Subject, visit);
      return Walk(n->Value, visit);
    }
    case NodeKind::MakeVariant:
      return each(node->As<MakeVariant>()->Payload);
    case NodeKind::VariantTag:
      return Walk(node->As<VariantTag>()->Subject, visit);
    case NodeKind::VariantPayload:
      return Walk(node->As<VariantPayload>()->Subject, visit);
    case NodeKind::UnionWrap:
      return Walk(node->As<UnionWrap>()->Member, visit);
    case NodeKind::UnionTag:
      return Walk(node->As<UnionTag>()->Subject, visit);
    case NodeKind::UnionPayload:
      return Walk(node->As<UnionPayload>()->Subject, visit);
    case NodeKind::MakeClosure:
      return each(node->As<MakeClosure>()->Env);
    case NodeKind::Call:
      return each(node->As<Call>()->Args);
    case NodeKind::CallIndirect: {
      auto* n = node->As<CallIndirect>();
      Walk(n->Callee, visit);
      return each(n->Args);
    }
    case NodeKind::Intrinsic:
      return each(node->As<Intrinsic>()->Args);
    case NodeKind::DeferRegister:
      return Walk(node->As<DeferRegister>()->Body, visit);
    case NodeKind::Recover:
      return Walk(node->As<Recover>()->Body, visit);
  }
  support::Fatal("lir", "Walk: unhandled node " + TypeName(*node));
}

}  // namespace ryn::transform::lir
