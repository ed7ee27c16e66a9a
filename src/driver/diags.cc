/*
 * Turns a compilation's diagnostics into records with a path, a line and column range and the
 * source text, ready to print or to write as JSON. `WithParseErrors` puts the syntax errors in
 * front of the rest, then `ResolveDiags` places each one through `Views`, drops repeats at the
 * same start and sorts what is left. `ResolveDiagsJSON` runs the same steps, so both forms show
 * the same diagnostics in the same order.
 */
#include "driver/diags.h"

#include <algorithm>
#include <string>
#include <tuple>
#include <unordered_map>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"

namespace ryn::driver {

namespace {

// What is known of one file during one resolution.
struct View {
  std::string path;
  int pathID = 0;  // equal paths, equal numbers: repeats are found by number
  SharedText src;
  // Shared with the finished records, which outlive the `Views` that made it.
  std::shared_ptr<const token::LineMap> lines;
};

// Builds a file's view on first request and keeps it, so its line map is made once. It refers to
// the context, which must outlive it. References from `Of` must survive later calls, and
// `std::unordered_map` ensures that because growing does not move its elements; a flat hash map in
// its place would break this.
class Views {
 public:
  explicit Views(const transform::Context& ctx) : ctx_(ctx) {}

  // The view of a diagnostic's file. Without a file, a compilation of one
  // file shows it in the entry; otherwise it has no place (line 1, column 1).
  const View& Of(const ast::File* file) {
    if (file == nullptr) {
      if (ctx_.Files.size() > 1) return Empty();
      file = ctx_.Entry;
    }
    auto it = cache_.find(file);
    if (it != cache_.end()) return it->second;
    View view;
    // The context's maps are keyed by non-const pointers. The cast serves only the lookup, and the
    // file is not changed.
    ast::File* key = const_cast<ast::File*>(file);
    if (auto src = ctx_.Sources.find(key); src != ctx_.Sources.end()) {
      view.src = SharedText(src->second);
    }
    if (auto path = ctx_.FilePaths.find(key); path != ctx_.FilePaths.end()) view.path = path->second;
    // A file with no recorded path is shown under the entry's path. This has to happen before
    // `PathID` is asked, as the number follows the final path.
    if (view.path.empty()) {
      if (auto entry = ctx_.FilePaths.find(ctx_.Entry); entry != ctx_.FilePaths.end()) {
        view.path = entry->second;
      }
    }
    view.lines = std::make_shared<const token::LineMap>(token::NewLineMap(view.src));
    view.pathID = PathID(view.path);
    return cache_.emplace(file, std::move(view)).first->second;
  }

 private:
  const View& Empty() {
    if (!empty_) {
      empty_ = std::make_unique<View>();
      empty_->lines = std::make_shared<const token::LineMap>(token::NewLineMap(""));
      empty_->pathID = PathID("");
    }
    return *empty_;
  }

  // Numbers paths in order of first sight: "a" gets 0, "b" gets 1, and "a" again still gets 0.
  int PathID(const std::string& path) {
    return pathIDs_.try_emplace(path, static_cast<int>(pathIDs_.size())).first->second;
  }

  const transform::Context& ctx_;
  std::unordered_map<const ast::File*, View> cache_;
  std::unique_ptr<View> empty_;
  absl::flat_hash_map<std::string, int> pathIDs_;
};

}  // namespace

// The order matters: `ResolveDiags` keeps the first diagnostic at a position, so a syntax error
// wins over a later one there. It also removes the second copy when `diags` already contains the
// syntax errors.
DiagList WithParseErrors(const transform::Context& ctx,
                         const std::vector<parser::Diagnostic>& parseDiags, const DiagList& diags) {
  DiagList out;
  out.reserve(parseDiags.size() + diags.size());
  for (const parser::Diagnostic& p : parseDiags) {
    auto d = std::make_shared<transform::ParseError>(p.Span);
    d->Detail = p.Message;
    d->setDiagFile(ctx.Entry);
    out.push_back(std::move(d));
  }
  out.insert(out.end(), diags.begin(), diags.end());
  return out;
}

std::vector<ResolvedDiag> ResolveDiags(const transform::Context& ctx,
                                       const std::vector<parser::Diagnostic>& parseDiags,
                                       const DiagList& diags) {
  Views views(ctx);
  // (path, line, column) of every start kept so far.
  absl::flat_hash_set<std::tuple<int, int64_t, int64_t>> seen;
  std::vector<ResolvedDiag> out;
  for (const auto& diag : WithParseErrors(ctx, parseDiags, diags)) {
    const View& view = views.Of(diag->DiagFile());
    token::Span span = diag->DiagSpan();
    driver::Range range = RangeOf(*view.lines, span);
    // Only the start counts. Of two diagnostics at 3:5 in one path the first stays, even if the
    // other has a different message, severity or end.
    if (!seen.insert({view.pathID, range.Start.Line, range.Start.Col}).second) continue;

    ResolvedDiag r;
    r.Path = view.path;
    r.Op = std::string(diag->Op());
    r.Severity = static_cast<int>(diag->Severity());
    r.Message = diag->Message();
    r.Span = span;
    r.Range = range;
    for (const transform::RelatedLocation& rel : diag->Related()) {
      // A related location without a file belongs to the diagnostic's own file. Asking `Of` with
      // null could give the empty view instead.
      const View& relView = rel.File != nullptr ? views.Of(rel.File) : view;
      r.Related.push_back({relView.path, rel.Message, rel.Span, RangeOf(*relView.lines, rel.Span),
                           relView.src, relView.lines});
    }
    r.Src = view.src;
    r.LineMap = view.lines;
    out.push_back(std::move(r));
  }
  // Sorted by position, moving each record once.
  std::vector<size_t> order(out.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t i, size_t j) {
    const ResolvedDiag& a = out[i];
    const ResolvedDiag& b = out[j];
    // Compares the path text, since the path numbers only reflect which file was seen first.
    if (a.Path != b.Path) return a.Path < b.Path;
    if (a.Range.Start.Line != b.Range.Start.Line) return a.Range.Start.Line < b.Range.Start.Line;
    return a.Range.Start.Col < b.Range.Start.Col;
  });
  std::vector<ResolvedDiag> sorted;
  sorted.reserve(out.size());
  // `order` holds each index once, so no record is read after it has been moved.
  for (size_t i : order) sorted.push_back(std::move(out[i]));
  return sorted;
}

std::vector<Diagnostic> ResolveDiagsJSON(const transform::Context& ctx,
                                         const std::vector<parser::Diagnostic>& parseDiags,
                                         const DiagList& diags) {
  return DiagnosticRecords(ResolveDiags(ctx, parseDiags, diags));
}

}  // namespace ryn::driver
