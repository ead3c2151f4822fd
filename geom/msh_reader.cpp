#include "geom/msh_reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <string_view>

#include "common/cancel.hpp"
#include "common/file_reader.hpp"
#include "common/os_error.hpp"
#include "common/text_format.hpp"
#include "geom/msh_tokenizer.hpp"
#include "geom/msh_volume.hpp"

namespace quellon::msh {
namespace {

using detail::Done;
using detail::MshReader;
using detail::Parsed;
using detail::quote;

// Longest header line the main loop keeps; a section name beyond it is refused.
constexpr std::size_t kHeaderLimit = 65536;

std::string unread_type(std::uint32_t type) {
  return fmt::format("element type {} is not read (points, lines, triangles, tets)", type);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

bool version_readable(double v) { return v == 2.2 || (v >= 4.1 && v < 4.2); }

// Where a partitioned entity came from: the model entity it is a piece of. A piece
// whose parent has a higher dimension is a boundary between partitions.
struct PartitionParent {
  std::uint8_t dim = 0;
  std::uint32_t tag = 0;
};

// Makes room for `extra` more entries, but never for more than a file of `file_bytes`
// can hold at `min_bytes` per entry: counts in a file are not trusted to size memory.
template <class V>
void reserve_for(V& v, std::uint64_t extra, std::uint64_t file_bytes, std::uint64_t min_bytes) {
  const std::uint64_t want = v.size() + std::min(extra, file_bytes / min_bytes);
  if (want > v.capacity()) v.reserve(std::max<std::uint64_t>(want, 2 * v.capacity()));
}

// Looks at a stop request once every 65536 records of a section.
void every_so_often(std::uint64_t i) {
  if ((i & 0xFFFF) == 0) cancel::check();
}

class MshParser {
 public:
  MshParser(std::FILE* f, std::uint64_t file_bytes) : rd_(f), file_bytes_(file_bytes) {}

  Parsed<MshFile> run() {
    for (;;) {
      QUELLON_TRY(line, rd_.next_line(kHeaderLimit));
      if (!line) break;
      const std::string_view t = line->text;
      if (line->too_long) {
        // Only a section header has to be kept whole, to find its end marker.
        if (t.substr(0, 1) == "$" && t.substr(0, 4) != "$End")
          return fail(fmt::format("section header {} is longer than {} bytes", quote(t), kHeaderLimit));
        continue;
      }
      if (t.substr(0, 1) == "$") rd_.enter(t);
      if (t == "$MeshFormat") QUELLON_TRY_STATUS(mesh_format());
      else if (t == "$PhysicalNames") QUELLON_TRY_STATUS(physical_names());
      else if (t == "$Entities") QUELLON_TRY_STATUS(entities());
      else if (t == "$PartitionedEntities" && version_ >= 4.0) QUELLON_TRY_STATUS(partitioned_entities());
      else if (t == "$Nodes") QUELLON_TRY_STATUS(version_ < 4.0 ? nodes_22() : nodes_41());
      else if (t == "$Elements") QUELLON_TRY_STATUS(version_ < 4.0 ? elements_22() : elements_41());
      else if (t == "$Periodic") {
        out_.periodic = true;  // not read: the caller says so
        QUELLON_TRY_STATUS(rd_.skip_to("$EndPeriodic"));
      } else if (t.substr(0, 1) == "$" && t.substr(0, 4) != "$End")
        QUELLON_TRY_STATUS(rd_.skip_to(fmt::format("$End{}", t.substr(1))));
    }
    if (version_ == 0.0) return fail(std::string("no $MeshFormat: not an MSH file"));
    if (version_ == 2.2) out_.entities = std::move(entities_22_);
    else QUELLON_TRY_STATUS(check_declared());
    if (!partition_parent_.empty()) map_partitions_to_model();
    rd_.close();
    return std::move(out_);
  }

 private:
  Done mesh_format() {
    QUELLON_TRY(version, rd_.next_f64("the version"));
    QUELLON_TRY(file_type, rd_.next_u32("the file type"));
    if (file_type != 0) return fail(std::string("binary MSH files are not read; save as ASCII"));
    // 4.0 lays out nodes and elements differently from 4.1; reading it with the 4.1
    // layout would misplace data, so it is refused like any other version.
    if (!version_readable(version))
      return fail(fmt::format("MSH version {} is not read (2.2 or 4.1)", text::plain(version)));
    version_ = version;
    return rd_.skip_to("$EndMeshFormat");
  }

  Done physical_names() {
    QUELLON_TRY(count, rd_.next_usize("the number of names"));
    for (std::uint64_t i = 0; i < count; ++i) {
      QUELLON_TRY(dim, rd_.next_u8("a dimension"));
      QUELLON_TRY(tag, rd_.next_u32("a physical tag"));
      QUELLON_TRY(first, rd_.next_token());
      std::string name(first);
      for (;;) {
        if (name.size() >= 2 && name.back() == '"') break;
        QUELLON_TRY(more, rd_.token_on_line());
        if (!more) break;
        QUELLON_TRY(next, rd_.next_token());
        name += ' ';
        name += next;
      }
      std::size_t b = name.find_first_not_of('"');
      name = b == std::string::npos ? std::string() : name.substr(b, name.find_last_not_of('"') - b + 1);
      out_.physical_names[{dim, tag}] = std::move(name);
    }
    // Names past the count would be dropped unread: a group would lose its name.
    QUELLON_TRY(left, rd_.count_lines_to("$EndPhysicalNames"));
    if (left > 0) return fail(short_count("$PhysicalNames", count, saturating_add(count, left)));
    return {};
  }

  // Physical tags of one entity: a count, then tags stored as their low 32 bits.
  Parsed<std::vector<std::uint32_t>> physical_tags() {
    QUELLON_TRY(nphys, rd_.next_usize("the number of physical tags"));
    std::vector<std::uint32_t> phys;
    for (std::uint64_t k = 0; k < nphys; ++k) {
      QUELLON_TRY(p, rd_.next_i64("a physical tag"));
      phys.push_back(static_cast<std::uint32_t>(static_cast<std::uint64_t>(p)));
    }
    return phys;
  }

  Parsed<std::array<std::uint64_t, 4>> entity_counts() {
    std::array<std::uint64_t, 4> counts{};
    for (auto& c : counts) {
      QUELLON_TRY(n, rd_.next_usize("the number of entities"));
      c = n;
    }
    return counts;
  }

  // An element block on an entity that $Entities leaves out would lose its physical
  // groups: its triangles would belong to no face group, without a word.
  Done check_declared() const {
    if (!entities_read_) return {};
    static constexpr const char* kKinds[] = {"point", "curve", "surface", "volume"};
    for (const MshElementRun& run : out_.element_runs) {
      const DimTag key{run.entity_dim, run.entity_tag};
      if (run.entity_tag == 0 || out_.entities.contains(key) || partition_parent_.contains(key)) continue;
      return fail(fmt::format("$Elements has a block of {} {} on {} entity {}, which $Entities does not declare",
                              run.count, run.count == 1 ? "element" : "elements",
                              run.entity_dim < 4 ? kKinds[run.entity_dim] : "an", run.entity_tag));
    }
    return {};
  }

  Done entities() {
    entities_read_ = true;
    QUELLON_TRY(counts, entity_counts());
    for (std::uint8_t dim = 0; dim < 4; ++dim) {
      for (std::uint64_t i = 0; i < counts[dim]; ++i) {
        QUELLON_TRY(tag, rd_.next_u32("an entity tag"));
        QUELLON_TRY_STATUS(rd_.skip_tokens(dim == 0 ? 3 : 6));
        QUELLON_TRY(phys, physical_tags());
        if (dim > 0) {
          QUELLON_TRY(nbound, rd_.next_usize("the number of bounding entities"));
          QUELLON_TRY_STATUS(rd_.skip_tokens(nbound));
        }
        out_.entities[{dim, tag}] = std::move(phys);
      }
    }
    return rd_.skip_to("$EndEntities");
  }

  // The pieces of a partitioned mesh: each names its parent model entity, so that the
  // mesh reads as if it had not been partitioned.
  Done partitioned_entities() {
    QUELLON_TRY(partitions, rd_.next_usize("the number of partitions"));
    (void)partitions;
    QUELLON_TRY(nghost, rd_.next_usize("the number of ghost entities"));
    for (std::uint64_t i = 0; i < nghost; ++i) {
      QUELLON_TRY(tag, rd_.next_u32("a ghost entity tag"));
      ghosts_.insert(tag);
      QUELLON_TRY_STATUS(rd_.skip_tokens(1));  // the partition
    }
    QUELLON_TRY(counts, entity_counts());
    for (std::uint8_t dim = 0; dim < 4; ++dim) {
      for (std::uint64_t i = 0; i < counts[dim]; ++i) {
        QUELLON_TRY(tag, rd_.next_u32("an entity tag"));
        QUELLON_TRY(parent_dim, rd_.next_u8("a parent dimension"));
        QUELLON_TRY(parent_tag, rd_.next_u32("a parent tag"));
        if (parent_dim < dim || parent_dim > 3)
          return fail(fmt::format("partitioned entity {} of dimension {} has a parent of dimension {}",
                                  tag, dim, parent_dim));
        QUELLON_TRY(nparts, rd_.next_usize("the number of partitions"));
        QUELLON_TRY_STATUS(rd_.skip_tokens(nparts));
        QUELLON_TRY_STATUS(rd_.skip_tokens(dim == 0 ? 3 : 6));
        QUELLON_TRY(phys, physical_tags());
        if (dim > 0) {
          QUELLON_TRY(nbound, rd_.next_usize("the number of bounding entities"));
          QUELLON_TRY_STATUS(rd_.skip_tokens(nbound));
        }
        partition_parent_[{dim, tag}] = {parent_dim, parent_tag};
        if (parent_dim == dim) partition_physicals_.emplace(DimTag{dim, parent_tag}, std::move(phys));
      }
    }
    return rd_.skip_to("$EndPartitionedEntities");
  }

  Parsed<std::array<double, 3>> position(std::uint64_t tag) {
    std::array<double, 3> p;
    for (double& x : p) {
      QUELLON_TRY(v, rd_.next_f64("a coordinate"));
      x = v;
    }
    if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2]))
      return fail(fmt::format("node {} has a coordinate that is not a finite number", tag));
    return p;
  }

  // The coordinates of a block's first node, which lie on one line. A short count
  // leaves a node tag where they begin: its line holds one number.
  Parsed<std::array<double, 3>> first_position(std::uint64_t tag, std::uint64_t block, std::uint64_t header_line,
                                               std::uint64_t count) {
    QUELLON_TRY(x, rd_.next_f64("a coordinate"));
    const std::uint64_t line = rd_.line();
    QUELLON_TRY(more, rd_.token_on_line());
    if (!more) return fail(nodes_short(line, block, header_line, count));
    QUELLON_TRY(y, rd_.next_f64("a coordinate"));
    QUELLON_TRY(z, rd_.next_f64("a coordinate"));
    const std::array<double, 3> p{x, y, z};
    if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z))
      return fail(fmt::format("node {} has a coordinate that is not a finite number", tag));
    return p;
  }

  // The refusal of block `block` of $Nodes (from 0; its header at `header_line`, its
  // count `count`) whose tag lines go on past its count: at `line`, a line of one
  // number, a node's tag, where its coordinates or the next header belong.
  static std::string nodes_short(std::uint64_t line, std::uint64_t block, std::uint64_t header_line,
                                 std::uint64_t count) {
    return fmt::format("$Nodes, line {}: block {}, at line {}, declares {} {}, and its node tags go on past them (the "
                       "line holds one number): its count is short of its lines",
                       line, block + 1, header_line, count, count == 1 ? "node" : "nodes");
  }

  Done nodes_22() {
    QUELLON_TRY(count, rd_.next_usize("the number of nodes"));
    for (std::uint64_t i = 0; i < count; ++i) {
      every_so_often(i);
      auto tag = rd_.next_usize("a node tag");
      if (!tag && rd_.refused_token() == "$EndNodes") return fail(short_count("$Nodes", count, i));
      QUELLON_TRY_STATUS(tag);
      QUELLON_TRY(p, position(*tag));
      out_.add_node(*tag, p, 3, 0);
    }
    return rd_.skip_to("$EndNodes");
  }

  Done nodes_41() {
    QUELLON_TRY(blocks, rd_.next_usize("the number of blocks"));
    QUELLON_TRY(total, rd_.next_usize("the number of nodes"));
    // A node takes at least a tag and three coordinates.
    reserve_for(out_.node_tags, total, file_bytes_, 8);
    reserve_for(out_.node_positions, total, file_bytes_, 8);
    QUELLON_TRY_STATUS(rd_.skip_tokens(2));
    std::uint64_t previous_line = 0, previous_count = 0, in_blocks = 0;
    for (std::uint64_t b = 0; b < blocks; ++b) {
      // A header whose first line holds one number is a tag line of the block before,
      // whose count falls short of its lines.
      std::uint64_t header_line = 0, on_line = 0;
      const auto field = [&]<class T>(Parsed<T> read) -> Parsed<T> {
        if (on_line == 0) header_line = rd_.line();
        if (rd_.line() == header_line) ++on_line;
        if (read || b == 0) return read;
        QUELLON_TRY(more, rd_.token_on_line());
        if (on_line == 1 && (rd_.line() != header_line || !more))
          return fail(nodes_short(header_line, b - 1, previous_line, previous_count));
        return read;
      };
      QUELLON_TRY(dim, field(rd_.next_u8("an entity dimension")));
      QUELLON_TRY(entity, field(rd_.next_u32("an entity tag")));
      QUELLON_TRY(parametric, field(rd_.next_u32("the parametric flag")));
      QUELLON_TRY(n, field(rd_.next_usize("the number of nodes")));
      if (b > 0 && on_line == 1) return fail(nodes_short(header_line, b - 1, previous_line, previous_count));
      previous_line = header_line;
      previous_count = n;
      // Tags come first, then the coordinates; a hostile count sizes nothing up front.
      const std::size_t first = out_.node_tags.size();
      for (std::uint64_t i = 0; i < n; ++i) {
        every_so_often(i);
        QUELLON_TRY(tag, rd_.next_usize("a node tag"));
        out_.node_tags.push_back(tag);
      }
      for (std::uint64_t i = 0; i < n; ++i) {
        every_so_often(i);
        QUELLON_TRY(p, i == 0 ? first_position(out_.node_tags[first], b, header_line, n)
                              : position(out_.node_tags[first + i]));
        out_.node_positions.push_back(p);
        if (parametric != 0) QUELLON_TRY_STATUS(rd_.skip_tokens(dim));
      }
      if (n > 0) out_.node_runs.push_back({dim, entity, n});
      in_blocks = saturating_add(in_blocks, n);
    }
    QUELLON_TRY_STATUS(rd_.skip_to("$EndNodes"));
    return totals_agree("$Nodes", "nodes", total, in_blocks);
  }

  // A 4.1 section's header total against its blocks' counts: a writer that got one
  // wrong may have left out or cut a block.
  static Done totals_agree(std::string_view section, std::string_view what, std::uint64_t total,
                           std::uint64_t in_blocks) {
    if (total == in_blocks) return {};
    return fail(fmt::format("{}: its header declares {} {} in all, its blocks {}", section, total, what, in_blocks));
  }

  Done elements_22() {
    QUELLON_TRY(count, rd_.next_usize("the number of elements"));
    std::vector<std::uint32_t> tags;
    std::array<std::uint64_t, 4> nodes{};
    for (std::uint64_t i = 0; i < count; ++i) {
      every_so_often(i);
      QUELLON_TRY(numbered, rd_.skip_token_unless("$EndElements"));
      if (!numbered) return fail(short_count("$Elements", count, i));
      QUELLON_TRY(type, rd_.next_u32("an element type"));
      QUELLON_TRY(ntags, rd_.next_usize("the number of tags"));
      tags.clear();
      for (std::uint64_t k = 0; k < ntags; ++k) {
        // Only the physical and the entity tag are used. The tags after them (the
        // partitions of a partitioned file) are negative for ghost cells.
        if (k >= 2) {
          QUELLON_TRY_STATUS(rd_.next_i64("a partition tag"));
          continue;
        }
        QUELLON_TRY(t, rd_.next_u32(k == 0 ? "a physical tag" : "an entity tag"));
        tags.push_back(t);
      }
      const std::uint64_t nn = element_node_count(type);
      if (nn == 0) return fail(unread_type(type));
      const std::uint8_t dim = element_dim(type);
      const std::uint32_t entity = tags.size() >= 2 ? tags[1] : 0;
      for (std::uint64_t k = 0; k < nn; ++k) {
        QUELLON_TRY(tag, rd_.next_usize("a node tag"));
        nodes[k] = tag;
      }
      out_.add_element(dim, entity, type, std::span<const std::uint64_t>(nodes.data(), nn));
      if (!tags.empty()) {
        auto& phys = entities_22_[{dim, entity}];
        if (tags[0] != 0 && std::find(phys.begin(), phys.end(), tags[0]) == phys.end())
          phys.push_back(tags[0]);
      }
    }
    return end_of_elements(count);
  }

  // Reads `n` elements of N nodes each (a tag passed over, then the node tags); `before`
  // elements of the section came first.
  template <std::size_t N, class List>
  Done element_block(std::uint64_t n, std::uint64_t before, List& list) {
    reserve_for(list, n, file_bytes_, 2 * (N + 1));
    for (std::uint64_t i = 0; i < n; ++i) {
      every_so_often(i);
      QUELLON_TRY(numbered, rd_.skip_token_unless("$EndElements"));
      if (!numbered) return fail(short_count("$Elements", saturating_add(before, n), before + i));
      std::array<std::uint64_t, N> nodes;
      for (std::size_t k = 0; k < N; ++k) {
        QUELLON_TRY(tag, rd_.next_usize("a node tag"));
        nodes[k] = tag;
      }
      list.push_back(nodes);
    }
    return {};
  }

  Done elements_41() {
    QUELLON_TRY(blocks, rd_.next_usize("the number of blocks"));
    QUELLON_TRY(total, rd_.next_usize("the number of elements"));
    QUELLON_TRY_STATUS(rd_.skip_tokens(2));
    std::uint64_t declared = 0;
    BlockSeen previous;
    for (std::uint64_t b = 0; b < blocks; ++b) {
      // The header's fields, counting those on its first line; a field that fails there
      // is tried as the line of an element of the block before, whose count may be short.
      std::uint64_t header_line = 0, on_line = 0;
      const auto field = [&]<class T>(Parsed<T> read) -> Parsed<T> {
        if (on_line == 0) header_line = rd_.line();
        if (rd_.line() == header_line) ++on_line;
        if (read || b == 0) return read;
        return fail(short_block_or(previous, header_line, on_line, std::move(read).error()));
      };
      QUELLON_TRY(dim, field(rd_.next_u8("an entity dimension")));
      QUELLON_TRY(entity, field(rd_.next_u32("an entity tag")));
      QUELLON_TRY(type, field(rd_.next_u32("an element type")));
      QUELLON_TRY(n, field(rd_.next_usize("the number of elements")));
      // Four numbers alone on a line, the type's own dimension: else, after a block whose
      // elements have as many numbers as this line, that block's count is short.
      QUELLON_TRY(more, rd_.token_on_line());
      if (b > 0 && (on_line != 4 || more || element_node_count(type) == 0 || element_dim(type) != dim)) {
        std::string refusal = element_node_count(type) == 0 ? unread_type(type) : std::string();
        refusal = short_block_or(previous, header_line, on_line, std::move(refusal));
        if (!refusal.empty()) return fail(std::move(refusal));
      }
      if (element_node_count(type) == 0) return fail(unread_type(type));
      previous = {b, header_line, n, 1 + element_node_count(type)};
      if (n > 0) out_.add_element_run(dim, entity, type, n);
      switch (type) {
        case kElementTet: QUELLON_TRY_STATUS(element_block<4>(n, declared, out_.tet_nodes)); break;
        case kElementTriangle: QUELLON_TRY_STATUS(element_block<3>(n, declared, out_.triangle_nodes)); break;
        case kElementLine: QUELLON_TRY_STATUS(element_block<2>(n, declared, out_.line_nodes)); break;
        default: QUELLON_TRY_STATUS(element_block<1>(n, declared, out_.point_nodes)); break;
      }
      declared = saturating_add(declared, n);
    }
    QUELLON_TRY_STATUS(end_of_elements(declared));
    return totals_agree("$Elements", "elements", total, declared);
  }

  // The end of $Elements after the `declared` elements: lines left before the end
  // marker are elements that the count leaves out, which would be dropped unread.
  Done end_of_elements(std::uint64_t declared) {
    QUELLON_TRY(left, rd_.count_lines_to("$EndElements"));
    if (left > 0) return fail(short_count("$Elements", declared, saturating_add(declared, left)));
    return {};
  }

  // A block of $Elements as read: its place, the line of its header, its count and how
  // many numbers each of its element lines holds.
  struct BlockSeen {
    std::uint64_t index = 0, line = 0, count = 0, tokens_per_element = 0;
  };

  // The refusal of a line read as a block header that holds as many numbers as an
  // element line of the block before: that block's count falls short of its lines.
  // Otherwise `refusal` (the reading's own), which may be empty. Passes over the rest
  // of the line when the read stopped on it (`on_line` of its numbers read so far).
  std::string short_block_or(const BlockSeen& previous, std::uint64_t line, std::uint64_t on_line, std::string refusal) {
    std::uint64_t tokens = on_line;
    if (rd_.line() == line) {
      for (int k = 0; k < 64; ++k) {  // an element has at most 5 numbers: a longer line is no element
        auto more = rd_.token_on_line();
        if (!more || !*more || !rd_.next_token()) break;
        ++tokens;
      }
    }
    if (tokens != previous.tokens_per_element) return refusal;
    return fmt::format("$Elements, line {}: a block header (entity dimension, entity tag, element type, element count) "
                       "expected, not a line of {} numbers, as the elements of block {} hold: that block, at line {}, "
                       "declares {} {}, and its count is short of its lines",
                       line, tokens, previous.index + 1, previous.line, previous.count,
                       previous.count == 1 ? "element" : "elements");
  }

  // A section whose count and lines disagree.
  static std::string short_count(std::string_view section, std::uint64_t declared, std::uint64_t lines) {
    return fmt::format("{}: {} declared, {} {} before $End{}", section, declared, lines,
                       lines == 1 ? "line" : "lines", section.substr(1));
  }

  // Puts every node and element of a partition piece on its model entity, drops the
  // elements of ghost entities and of the boundaries between partitions (the file
  // would not hold them unpartitioned), and gives model entities that $Entities left
  // out the physical tags of their pieces.
  void map_partitions_to_model() {
    for (MshNodeRun& run : out_.node_runs) {
      auto it = partition_parent_.find({run.entity_dim, run.entity_tag});
      if (it == partition_parent_.end()) continue;
      run.entity_dim = it->second.dim;
      run.entity_tag = it->second.tag;
    }
    std::array<std::uint64_t, 4> read{}, write{};  // per kept type: lines, triangles, tets, points
    auto slot = [](std::uint32_t type) {
      return type == kElementLine ? 0 : type == kElementTriangle ? 1 : type == kElementTet ? 2 : 3;
    };
    auto move_down = [&](auto& list, std::uint64_t from, std::uint64_t to, std::uint64_t n) {
      if (from != to) std::copy(list.begin() + from, list.begin() + from + n, list.begin() + to);
    };
    std::vector<MshElementRun> kept;
    for (MshElementRun run : out_.element_runs) {
      const int s = slot(run.element_type);
      auto it = partition_parent_.find({run.entity_dim, run.entity_tag});
      bool drop = run.entity_dim == 3 && ghosts_.count(run.entity_tag) > 0;
      if (it != partition_parent_.end()) {
        drop = drop || it->second.dim != run.entity_dim;
        run.entity_tag = it->second.tag;
      }
      if (!drop) {
        switch (s) {
          case 0: move_down(out_.line_nodes, read[s], write[s], run.count); break;
          case 1: move_down(out_.triangle_nodes, read[s], write[s], run.count); break;
          case 2: move_down(out_.tet_nodes, read[s], write[s], run.count); break;
          default: move_down(out_.point_nodes, read[s], write[s], run.count); break;
        }
        write[s] += run.count;
        kept.push_back(run);
      }
      read[s] += run.count;
    }
    out_.line_nodes.resize(write[0]);
    out_.triangle_nodes.resize(write[1]);
    out_.tet_nodes.resize(write[2]);
    out_.point_nodes.resize(write[3]);
    out_.element_runs = std::move(kept);
    for (auto& [key, phys] : partition_physicals_) out_.entities.emplace(key, std::move(phys));
  }

  MshReader rd_;
  std::uint64_t file_bytes_;
  MshFile out_;
  double version_ = 0.0;
  bool entities_read_ = false;
  std::map<DimTag, std::vector<std::uint32_t>> entities_22_;
  std::map<DimTag, PartitionParent> partition_parent_;
  std::map<DimTag, std::vector<std::uint32_t>> partition_physicals_;
  std::set<std::uint32_t> ghosts_;
};

}  // namespace

Result<MshFile> read_msh_file(const std::string& path) {
  auto opened = InputFile::open(path);
  if (!opened) return fail(std::move(opened).error().with_context(fmt::format("{}: ", path)));
  const std::uint64_t bytes = opened->size();
  std::FILE* f = ::fdopen(opened->fd(), "rb");
  if (!f) return fail(Error::os(errno, fmt::format("{}: {}", path, os_error_text(errno))));
  opened->release();
  MshParser parser(f, bytes);
  auto r = parser.run();
  if (!r) return fail(Error::value(fmt::format("{}: {}", path, std::move(r).error())));
  return std::move(r).value();
}

Result<tessark::VolumeMesh> read_msh(const std::string& path, MshMerge* merged) {
  auto file = read_msh_file(path);
  if (!file) return fail(std::move(file).error());
  if (merged) merged->periodic = file->periodic;
  auto mesh = build_volume_mesh(std::move(file).value(), merged);
  if (!mesh) return fail(Error::value(fmt::format("{}: {}", path, std::move(mesh).error())));
  return std::move(mesh).value();
}

}  // namespace quellon::msh
