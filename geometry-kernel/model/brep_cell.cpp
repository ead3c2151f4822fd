#include "geometry-kernel/model/brep_cell.hpp"

#include "geometry-kernel/brep/build_brep.hpp"
#include "geometry-kernel/geom/scene/assemble.hpp"

namespace tessark {

namespace {

// The cell's value for a scene: its assembled complex and recovered B-rep, or the
// assembly's failure.
BrepValue assemble_brep(const Scene& scene) {
  auto plc = scene::assemble(scene);
  if (!plc.ok()) {
    if (plc.error().out_of_memory) return quellon::Error::memory(plc.error().message);
    return quellon::Error::value(to_text(plc.error()));
  }
  auto record = std::make_shared<AssembledModel>();
  record->plc = std::move(plc).value();
  record->brep = build_brep(record->plc);
  return std::shared_ptr<const AssembledModel>(std::move(record));
}

// A refusal for want of memory, carried out of the cell's initialiser so that the cell
// stays empty: it holds for the memory the process could reach then, and the next call
// (after the limit was raised or memory freed) assembles again.
struct NotKept {
  quellon::Error error;
};

}  // namespace

quellon::Result<std::shared_ptr<const AssembledModel>> KernelModel::brep() const {
  try {
    const BrepValue& value = brep_cell.get_or_init([&] {
      BrepValue built = assemble_brep(Scene{objects, ids, sheets});
      if (const auto* e = std::get_if<quellon::Error>(&built); e && e->kind == quellon::ErrorKind::Memory)
        throw NotKept{std::move(*e)};
      return built;
    });
    if (const auto* record = std::get_if<std::shared_ptr<const AssembledModel>>(&value)) return *record;
    return quellon::fail(std::get<quellon::Error>(value));
  } catch (NotKept& refused) {
    return quellon::fail(std::move(refused.error));
  }
}

}  // namespace tessark
