/*
 * Implements the shared state of a compilation: node identities, diagnostics, closure records,
 * target sizes and source notes. Identities tie these together: a file's logical path is hashed to
 * a FileID, the file's generator puts that FileID above the low 24 bits of its nodes' identities,
 * and shifting a node's identity back leads to its file. Diagnostics and notes depend on that
 * path, so a node must be numbered, and its file registered, before either can name the file. Size
 * queries prefer the frozen table of function types and otherwise compute the answer from the pool
 * and the target.
 */
#include "transform/context.h"

#include <fmt/format.h>

#include "install/install.h"
#include "lexer/lexer.h"
#include "manifest/manifest.h"
#include "support/fatal.h"
#include "support/quote.h"
#include "transform/intern/format.h"
#include "transform/lir/lir.h"
#include "transform/lir/module.h"

namespace ryn::transform {

intern::Layout TargetInfo::Layout() const { return LayoutForArch(Arch); }

// Hands out the address of the member so that the caller can assign the declaration. The match is
// exact, and a null result means the name is not a well-known one.
ast::ValueDecl** WellKnownDecls::Ref(std::string_view name) {
  if (name == "Optional") return &Optional;
  if (name == "Result") return &Result;
  if (name == "Array") return &Array;
  if (name == "Range") return &Range;
  if (name == "Writer") return &Writer;
  if (name == "Template") return &Template;
  return nullptr;
}

namespace {

// A type as it enters a witness key: its text for the reader, its pool
// index for identity.
std::string KeyType(const intern::Pool& pool, Index type) {
  // The index keeps apart two types that print alike: `T` at indexes 7 and 9 gives `T#7` and
  // `T#9`.
  return intern::Format(pool, type) + "#" + std::to_string(type);
}

}  // namespace

// Slots are written in their stored order, each closed by a semicolon. A function slot with
// declaration 41, receiver `T` at index 7 and arguments `U` at 9 and `V` at 12 becomes
// `41/T#7/U#9,V#12;`, and a value slot of type `T` becomes `v:T#7/;`. A missing declaration is
// written as 0.
WitnessKey Witness::Key(const intern::Pool& pool) const {
  WitnessKey key;
  key.Subject = KeyType(pool, Subject);
  for (const WitnessSlot& slot : Slots) {
    if (slot.Kind == WitnessSlotKind::SlotValue) {
      key.Slots += "v:" + KeyType(pool, slot.Type) + "/;";
      continue;
    }
    key.Slots += std::to_string(slot.Decl != nullptr ? slot.Decl->NodeID() : 0);
    key.Slots += "/" + KeyType(pool, slot.Recv) + "/";
    bool first = true;
    for (Index arg : pool.SeqGet(slot.Args)) {
      if (!first) key.Slots += ",";
      first = false;
      key.Slots += KeyType(pool, arg);
    }
    key.Slots += ";";
  }
  return key;
}

Context::Context() : LIRNodes(std::make_unique<lir::Arena>()) {
  // The context's own results cover nearly every node of the program.
  NodeType.MakeDense();
  KnownConds.MakeDense();
  DeadNodes.MakeDense();
}
// Defined here because the header only forward-declares lir::Arena and lir::Module, and the
// unique_ptr members need the complete types to destroy them.
Context::~Context() = default;

std::unique_ptr<Context> NewContext(ast::File* entry, std::shared_ptr<const support::FS> fsys) {
  // Uses new directly since the constructor is private: this function is a friend, but
  // std::make_unique is not.
  std::unique_ptr<Context> ctx(new Context());
  ctx->Entry = entry;
  ctx->Files = {entry};
  ctx->Fsys = std::move(fsys);
  return ctx;
}

// The shift leaves 40 bits, which fit above the 24 low bits of a 64-bit identity. An empty path
// keeps the starting value, so it gives 0xcbf29ce484.
ast::FileID fileIDFromPath(std::string_view path) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (char c : path) {
    // Without the cast, a byte of 0x80 or more would be sign-extended where char is signed, and
    // the same path would hash differently between platforms.
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ull;
  }
  return h >> 24;
}

support::Error Context::RegisterFileID(ast::File* file, std::string_view path) {
  ast::FileID id = fileIDFromPath(path);
  auto known = FileIDPaths.find(id);
  // The check comes before the first write, so a collision leaves the tables untouched. The same
  // path may be registered again.
  if (known != FileIDPaths.end() && known->second != path) {
    return support::Error::New(fmt::format(
        "ast.FileID collision: paths {} and {} both hash to fileID {} — recompile is required",
        support::Quote(known->second), support::Quote(path), id));
  }
  FileIDs[file] = id;
  FileByID[id] = file;
  FileIDPaths[id] = std::string(path);
  FileGens.insert_or_assign(file, ast::IDGen(id));
  return support::Error();
}

// FileGens is a node_hash_map, so the returned reference stays valid when later registrations grow
// the table.
ast::IDGen& Context::fileGenFor(ast::File* file) {
  auto it = FileGens.find(file);
  if (it != FileGens.end()) return it->second;
  std::string path;
  if (auto known = FilePaths.find(file); known != FilePaths.end()) path = known->second;
  // The running number gives each file without a path a distinct one, such as `unregistered:0` and
  // then `unregistered:1`, and so its own hash input.
  if (path.empty()) path = "unregistered:" + std::to_string(unregisteredSeq_++);
  if (support::Error err = RegisterFileID(file, path)) support::Fatal("transform", err.Text());
  return FileGens.at(file);
}

void Context::EnsureNodeIDs() {
  // Numbering walks every node of every file: it is skipped when no node
  // could be without identity, so that calling it again costs little.
  if (!mayHaveUnnumbered()) return;
  std::vector<ast::File*> files = Files;
  for (ast::File* file : files) ast::AssignIDs(file, fileGenFor(file));
  numbered_ = true;
  numberedFiles_ = std::move(files);
  // Must follow the numbering above: nodes that have now been reached leave the list, and those
  // still at 0 stay to be tested next time. The loop below then adds only nodes made since the
  // previous call.
  std::erase_if(unplacedSyntax_, [](const ast::Node* node) { return node->NodeID() != 0; });
  for (size_t i = numberedSyntax_; i < Syntax.size(); ++i) {
    if (ast::Node* node = Syntax.At(i); node->NodeID() == 0) unplacedSyntax_.push_back(node);
  }
  numberedSyntax_ = Syntax.size();
}

bool Context::mayHaveUnnumbered() {
  // The comparison covers order as well as content, so an added, removed or moved file forces a
  // new walk.
  if (!numbered_ || Files != numberedFiles_) return true;
  for (const ast::Node* node : unplacedSyntax_) {
    if (node->NodeID() == 0) return true;
  }
  for (size_t i = numberedSyntax_; i < Syntax.size(); ++i) {
    if (Syntax.At(i)->NodeID() == 0) return true;
  }
  return false;
}

void Context::AssignIDsAnchored(ast::Node* root, const ast::Node* anchor) {
  if (anchor == nullptr || anchor->NodeID() == 0) {
    support::Fatal("transform",
                   "AssignIDsAnchored: anchor has no NodeID — synthesized before its file was stamped");
  }
  // The upper bits are the FileID. When they lead to no registered file, as with nodes numbered by
  // the context's own generator, the fallback at the end is used.
  ast::FileID id = anchor->NodeID() >> 24;
  if (auto file = FileByID.find(id); file != FileByID.end()) {
    if (auto gen = FileGens.find(file->second); gen != FileGens.end()) {
      ast::AssignIDs(root, gen->second);
      return;
    }
  }
  ast::AssignIDs(root, IDs);
}

ast::NodeID Context::NextID() {
  // Outside any file's work there is no file to number for: the context's
  // own generator serves, and such nodes lie in no file.
  if (curFile_ == nullptr) return IDs.Next();
  return fileGenFor(curFile_).Next();
}

void Context::Diag(std::shared_ptr<Diagnostic> d) {
  // The limit is tested before anything is stored, so a dropped diagnostic changes only the
  // counter.
  if (Diagnostics.size() >= lexer::kMaxDiagnostics) {
    ++DroppedDiagnostics;
    return;
  }
  if (curFile_ != nullptr) d->setDiagFile(curFile_);
  Diagnostics.push_back(std::move(d));
}

void Context::DiagAt(const ast::Node* node, std::shared_ptr<Diagnostic> d) {
  if (ast::File* file = FileOfNode(node)) {
    // Capturing by reference is sound because WithFile runs the action before it returns. Going
    // through the current file lets Diag attach the right one.
    WithFile(file, [&] { Diag(std::move(d)); });
    return;
  }
  Diag(std::move(d));
}

void Context::WithFile(ast::File* file, absl::FunctionRef<void()> action) {
  // Restoring the saved file, rather than clearing it, lets calls nest.
  ast::File* saved = curFile_;
  curFile_ = file;
  action();
  curFile_ = saved;
}

ast::File* Context::FileOfNode(const ast::Node* node) const {
  if (node == nullptr || node->NodeID() == 0) return nullptr;
  auto it = FileByID.find(node->NodeID() >> 24);
  return it == FileByID.end() ? nullptr : it->second;
}

ClosureInfo* Context::Closure(const ast::ArrowExpr* arrow) const {
  // The map is keyed by non-const pointers; the cast serves the lookup only and the arrow is not
  // modified.
  ClosureInfo* const* info = Closures.find(const_cast<ast::ArrowExpr*>(arrow));
  return info == nullptr ? nullptr : *info;
}

ClosureInfo* Context::RecordClosure(ast::ArrowExpr* arrow) {
  if (ClosureInfo* info = Closure(arrow)) return info;
  ClosureInfo* info = Objects.New<ClosureInfo>();
  info->Arrow = arrow;
  Closures.emplace(arrow, info);
  return info;
}

void Context::SetClosureOwner(const ast::ArrowExpr* arrow, ast::Node* owner) {
  ClosureInfo* info = Closure(arrow);
  // The first owner stays, and an arrow without a record is ignored, so RecordClosure has to come
  // first.
  if (info != nullptr && info->Owner == nullptr) info->Owner = owner;
}

namespace {

// Only function types are in the frozen table. Other types, and function types interned after the
// freeze, are computed on each call in 64 bits, so that callers can detect a size too large for
// 32.
uint64_t frozenOrWide(const Context& ctx, Index type) {
  if (ctx.FnValueSizes) {
    if (auto it = ctx.FnValueSizes->find(type); it != ctx.FnValueSizes->end()) return it->second;
  }
  return transform::WideValueSize(ctx.Sizer.get(), ctx.Pool, ctx.targetLayout(), type);
}

}  // namespace

uint32_t Context::ValueSize(Index type) const { return intern::NarrowSize(frozenOrWide(*this, type)); }

bool Context::IntegerWidens(Index from, Index to) const {
  auto* src = from != 0 ? Pool.GetIf<intern::PrimitiveType>(from) : nullptr;
  auto* dst = to != 0 ? Pool.GetIf<intern::PrimitiveType>(to) : nullptr;
  if (src == nullptr || dst == nullptr || !intern::IsIntegerPrim(src->Kind) || !intern::IsIntegerPrim(dst->Kind)) {
    return false;
  }
  uint32_t fromSize = ValueSize(from);
  uint32_t toSize = ValueSize(to);
  bool fromSigned = !intern::UnsignedIntKind(src->Kind);
  bool toSigned = !intern::UnsignedIntKind(dst->Kind);
  // Sizes in bytes decide: unsigned 1 into signed 2 widens, unsigned 4 into signed 4 does not, and
  // signed into unsigned never does, whatever the widths. Equal sizes pass when the signedness
  // agrees.
  return fromSigned == toSigned ? fromSize <= toSize : !fromSigned && fromSize < toSize;
}

std::optional<uint32_t> Context::CheckedValueSize(Index type) const {
  uint64_t size = frozenOrWide(*this, type);
  if (!intern::SizeFits(size)) return std::nullopt;
  return static_cast<uint32_t>(size);
}

void Context::FreezeFnValueSizes() {
  // The old table is dropped first and the new one is stored only when complete, so a half-filled
  // table is never read.
  FnValueSizes.reset();
  absl::flat_hash_map<Index, uint64_t> sizes;
  // Pool indexes start at 1, so the last one equals Len(); 0 stands for no type.
  for (Index i = 1; i <= Pool.Len(); i++) {
    if (Pool.GetIf<intern::FnType>(i) == nullptr) continue;
    sizes[i] = transform::WideValueSize(Sizer.get(), Pool, targetLayout(), i);
  }
  FnValueSizes = std::move(sizes);
}

bool Context::CheckValueSize(const ast::Node* at, Index type) {
  if (CheckedValueSize(type).has_value()) return true;
  // A null node is allowed: the span is then empty and the diagnostic goes to the current file.
  token::Span span = at != nullptr ? at->NodeSpan() : token::Span{};
  DiagAt(at, TypeTooLarge{span, intern::Format(Pool, type), Target.Arch});
  return false;
}

uint32_t Context::ValueAlign(Index type) const {
  return transform::ValueAlign(Sizer.get(), Pool, targetLayout(), type);
}

// ---- Notes ----

std::optional<RelatedLocation> DeclNameNote(const Context* ctx, const ast::ValueDecl* decl, std::string message) {
  // An empty name span gives no note, as there is nothing to point at.
  if (decl == nullptr || decl->NameSpan.Start >= decl->NameSpan.End) return std::nullopt;
  ast::File* file = ctx != nullptr ? ctx->FileOfNode(decl) : nullptr;
  return NoteIn(file, decl->NameSpan, std::move(message));
}

namespace {

// The declaration behind a struct, enum or interface type: where it was
// declared, or the generic declaration that made it.
ast::ValueDecl* originValueDecl(const intern::OriginKey& origin) {
  return origin.DeclSite != nullptr ? origin.DeclSite : origin.Callee;
}

}  // namespace

std::optional<RelatedLocation> TypeDeclNote(const Context* ctx, Index type, std::string message) {
  if (ctx == nullptr || type == 0) return std::nullopt;
  const intern::Pool& pool = ctx->Pool;
  // Peels pointers of all three kinds until another type is reached, so a pointer to a pointer to
  // a struct leads to the struct's declaration. A type without such an origin leaves the
  // declaration null, and DeclNameNote then returns none.
  while (true) {
    const intern::Value& v = pool.Get(type);
    Index elem = 0;
    if (auto* p = std::get_if<intern::PointerType>(&v)) elem = p->Elem;
    else if (auto* c = std::get_if<intern::CPointerType>(&v)) elem = c->Elem;
    else if (auto* a = std::get_if<intern::ArrayPointerType>(&v)) elem = a->Elem;
    else break;
    if (elem == 0) return std::nullopt;
    type = elem;
  }
  const intern::Value& v = pool.Get(type);
  ast::ValueDecl* decl = nullptr;
  if (auto* s = std::get_if<intern::StructType>(&v)) decl = originValueDecl(s->Origin);
  else if (auto* e = std::get_if<intern::EnumType>(&v)) decl = originValueDecl(e->Origin);
  else if (auto* i = std::get_if<intern::InterfaceType>(&v)) decl = originValueDecl(i->Origin);
  return DeclNameNote(ctx, decl, std::move(message));
}

std::optional<RelatedLocation> BindingNote(const Context* ctx, const ast::Node* node, std::string message) {
  if (node == nullptr) return std::nullopt;
  token::Span span = node->NodeSpan();
  if (auto* param = ast::As<ast::Param>(node)) {
    // A parameter without a name span falls back to its whole span; a value declaration has no
    // such fallback and yields no note.
    span = param->NameSpan.Start < param->NameSpan.End ? param->NameSpan : param->Span;
  } else if (auto* decl = ast::As<ast::ValueDecl>(node)) {
    span = decl->NameSpan;
  }
  if (span.Start >= span.End) return std::nullopt;
  ast::File* file = ctx != nullptr ? ctx->FileOfNode(node) : nullptr;
  return NoteIn(file, span, std::move(message));
}

std::optional<RelatedLocation> FieldDeclNote(const Context* ctx, const intern::OriginKey& origin,
                                             std::string_view field, std::string message) {
  ast::ValueDecl* decl = originValueDecl(origin);
  if (decl == nullptr) return std::nullopt;
  if (auto* body = ast::As<ast::StructExpr>(decl->Value)) {
    for (const ast::Field* f : body->Fields) {
      if (f == nullptr || f->Name != field) continue;
      token::Span span = f->NameSpan.Start < f->NameSpan.End ? f->NameSpan : f->Span;
      if (span.Start < span.End) {
        ast::File* file = ctx != nullptr ? ctx->FileOfNode(decl) : nullptr;
        return NoteIn(file, span, std::move(message));
      }
      // The field was found but has no usable span, so the search ends and the note points at the
      // declaration's name instead, as it does when no field matches or the value is not a struct
      // body.
      break;
    }
  }
  return DeclNameNote(ctx, decl, std::move(message));
}

}  // namespace ryn::transform
