#pragma once
// The exchange structure of a STEP file read into memory: the schema named by the
// header's FILE_SCHEMA entry and the instances of the first DATA section, with the
// typed accessors that the entity decoders read them through.
#include <absl/container/flat_hash_map.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "geometry-kernel/step/lexer.hpp"

namespace tessark {

class Part21File;
namespace part21 {
Part21Result<Part21File> parse(std::string_view text);
}

// A failure while reading the entities of a file: the message and the id of the
// instance being read; a reader shows it as "#{id}: {message}".
struct StepError {
  std::string message;
  std::uint32_t id = 0;
};

template <class T>
using StepResult = quellon::Result<T, StepError>;

// One entity record: the whole of a simple instance, or one part of a complex one.
// Parameters count from 0; `id` is the instance the record belongs to. The keyword
// and the parameters live in the arena of the file that holds the record.
struct Part21Record {
  std::string_view keyword;
  std::span<const Part21Value> params;
  std::uint32_t id = 0;

  // Parameter i as an instance id.
  StepResult<std::uint32_t> ref_param(std::size_t i) const;
  // Parameter i, a list, as the ids of its references in order (other items skipped).
  StepResult<std::vector<std::uint32_t>> ref_list(std::size_t i) const;
  // Parameter i, which must be a list, as its items.
  StepResult<std::span<const Part21Value>> list(std::size_t i) const;
  // Parameter i, a list of numbers (typed ones too), as doubles.
  StepResult<std::vector<double>> numbers(std::size_t i) const;
};

// The instances of a file by id. A simple instance has one record, a complex one a
// record per part in the order written, `#7=();` none. The file owns the arena of all
// its values; it moves but does not copy.
class Part21File {
 public:
  // The first string of the FILE_SCHEMA entry, empty when there is none.
  std::string schema;

  bool contains(std::uint32_t id) const { return find(id) != nullptr; }
  // The records of instance id, none when there is no such instance.
  std::optional<std::span<const Part21Record>> instance(std::uint32_t id) const;
  std::size_t instance_count() const { return instance_count_; }
  // Every record of the file, instance by instance in the order read.
  std::span<const Part21Record> all_records() const { return records_; }

  // The ids of all instances holding a record with exactly this keyword, ascending.
  // Scans every instance: callers keep the list.
  std::vector<std::uint32_t> ids_of_type(std::string_view keyword) const;
  // The first record of instance id with this keyword, or null.
  const Part21Record* find_record(std::uint32_t id, std::string_view keyword) const;
  // As find_record, failing "no such instance" or "{keywords} where {keyword} was expected".
  StepResult<const Part21Record*> record(std::uint32_t id, std::string_view keyword) const;
  // The only record of a simple instance.
  StepResult<const Part21Record*> simple_record(std::uint32_t id) const;
  // The first two (three) numbers of parameter 1 of the record with this keyword
  // ("CARTESIAN_POINT", "DIRECTION"); fewer numbers are refused ("DIRECTION of 2
  // components where a 3D direction is expected"), more are left.
  StepResult<std::array<double, 2>> point2(std::uint32_t id, std::string_view keyword) const;
  StepResult<std::array<double, 3>> point3(std::uint32_t id, std::string_view keyword) const;
  // Cartesian points in the order of the ids; the first failure is returned.
  StepResult<std::vector<std::array<double, 2>>> points2(std::span<const std::uint32_t> ids) const;
  StepResult<std::vector<std::array<double, 3>>> points3(std::span<const std::uint32_t> ids) const;

 private:
  // Where the records of an instance start in records_ and how many there are.
  struct Instance {
    std::size_t first_record = 0;
    std::size_t record_count = kAbsent;
    static constexpr std::size_t kAbsent = ~std::size_t{0};
  };
  friend Part21Result<Part21File> part21::parse(std::string_view text);
  // Takes the id for the instance added next; false when an instance has it.
  bool claim_id(std::uint32_t id);
  // Adds the instance of the id claimed last; its records live in the arena.
  void add_instance(std::uint32_t id, std::span<const Part21Record> records);
  // The instance with this id, or null.
  const Instance* find(std::uint32_t id) const;
  Instance* find(std::uint32_t id) {
    return const_cast<Instance*>(static_cast<const Part21File*>(this)->find(id));
  }

  Part21Arena arena_;
  std::vector<Part21Record> records_;  // instance by instance, in the order read
  std::size_t instance_count_ = 0;
  // The instances by id. Files number their instances densely from 1, so ids up to a
  // few times the instance count index a table (absent entries where none); the
  // others go to a hash map.
  std::vector<Instance> dense_;
  absl::flat_hash_map<std::uint32_t, Instance> sparse_;
};

namespace part21 {

// Reads the exchange structure of a whole file. The first FILE_SCHEMA and "DATA;"
// outside strings and comments of the header are found; the instances of that DATA
// section are read up to its ENDSEC, and nothing after it. The first syntax error ends
// the read.
Part21Result<Part21File> parse(std::string_view text);

}  // namespace part21
}  // namespace tessark
