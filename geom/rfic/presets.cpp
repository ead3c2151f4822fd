/*
 * Provides two ready-made layer stacks and looks them up by kit name. One stack is assembled from
 * a table in micrometres, scaled to metres row by row and set over a background. The other is
 * parsed from an XML document embedded as a string. Both results pass through a helper that treats
 * a failed build as an internal error, since the data is compiled in and no caller input can cause
 * the failure. Only the lookup by name returns an error to its caller. The code keeps no cached
 * stack, so the table and the document are converted again on each request.
 */
#include "geom/rfic/presets.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "common/internal_error.hpp"
#include "common/text_format.hpp"
#include "common/utf8.hpp"
#include "geom/rfic/stackup_xml.hpp"

namespace quellon::rfic {

// The literal opens directly with the XML declaration because XML allows nothing before it, not
// even a newline. Heights are tied together: the offset 183.75 is the EPI slab's 3.75 plus the
// substrate's 180, so the layers' zero lies at the top of EPI, and BACKSIDEGND ends and LBE starts
// at -183.75. A change to either slab has to be carried into those values. Vias fill the gaps
// between metals exactly, as Via1 does from 1.46 (top of Metal1) to 2.00 (bottom of Metal2).
const std::string_view SG13G2_STACKUP = R"xml(<?xml version="1.0" encoding="UTF-8" standalone="no"?>
<Stackup schemaVersion="2.0">
  <Materials>
    <Material Name="Activ" Type="Conductor" Permittivity="1" DielectricLossTangent="0" Conductivity="357141.0" Color="00ff00"/>
    <Material Name="Metal1" Type="Conductor" Permittivity="1" DielectricLossTangent="0" Conductivity="21640000.0" Color="39bfff"/>
    <Material Name="Metal2" Type="Conductor" Permittivity="1" DielectricLossTangent="0" Conductivity="23190000.0" Color="ccccd9"/>
    <Material Name="Metal3" Type="Conductor" Permittivity="1" DielectricLossTangent="0" Conductivity="23190000.0" Color="d80000"/>
    <Material Name="Metal4" Type="Conductor" Permittivity="1" DielectricLossTangent="0" Conductivity="23190000.0" Color="93e837"/>
    <Material Name="Metal5" Type="Conductor" Permittivity="1" DielectricLossTangent="0" Conductivity="23190000.0" Color="dcd146"/>
    <Material Name="TopMetal1" Type="Conductor" Permittivity="1" DielectricLossTangent="0" Conductivity="27800000.0" Color="ffe6bf"/>
    <Material Name="TopMetal2" Type="Conductor" Permittivity="1" DielectricLossTangent="0" Conductivity="30300000.0" Color="ff8000"/>
    <Material Name="TopVia2" Type="Conductor" Permittivity="1" DielectricLossTangent="0" Conductivity="3143000.0" Color="ff8000"/>
    <Material Name="TopVia1" Type="Conductor" Permittivity="1" DielectricLossTangent="0" Conductivity="2191000.0" Color="ffe6bf"/>
    <Material Name="Via4" Type="Conductor" Permittivity="1" DielectricLossTangent="0" Conductivity="1660000.0" Color="deac5e"/>
    <Material Name="Via3" Type="Conductor" Permittivity="1" DielectricLossTangent="0" Conductivity="1660000.0" Color="9ba940"/>
    <Material Name="Via2" Type="Conductor" Permittivity="1" DielectricLossTangent="0" Conductivity="1660000.0" Color="ff3736"/>
    <Material Name="Via1" Type="Conductor" Permittivity="1" DielectricLossTangent="0" Conductivity="1660000.0" Color="ccccff"/>
    <Material Name="Cont" Type="Conductor" Permittivity="1" DielectricLossTangent="0" Conductivity="2390000.0" Color="00ffff"/>
    <Material Name="Passive" Type="Dielectric" Permittivity="6.6" DielectricLossTangent="0.0" Conductivity="0" Color="a0a0f0"/>
    <Material Name="SiO2" Type="Dielectric" Permittivity="4.1" DielectricLossTangent="0.0" Conductivity="0" Color="fffcad"/>
    <Material Name="Substrate" Type="Semiconductor" Permittivity="11.9" DielectricLossTangent="0" Conductivity="2.0" Color="01e0ff"/>
    <Material Name="EPI" Type="Semiconductor" Permittivity="11.9" DielectricLossTangent="0" Conductivity="5.0" Color="294fff"/>
    <Material Name="AIR" Type="Dielectric" Permittivity="1.0" DielectricLossTangent="0.0" Conductivity="0" Color="d0d0d0"/>
    <Material Name="Vmim" Type="Conductor" Permittivity="1" DielectricLossTangent="0" Conductivity="2191000.0" Color="ffe6bf"/>
    <Material Name="MIM" Type="Conductor" Permittivity="1" DielectricLossTangent="0" Conductivity="500000.0" Color="e6ffbf"/>
    <Material Name="LOWLOSS" Type="Conductor" Permittivity="1" DielectricLossTangent="0" Conductivity="1E10" Color="ff0000"/>
  </Materials>
  <ELayers LengthUnit="um">
    <Dielectrics>
      <Dielectric Name="AIR" Material="AIR" Thickness="200.0000"/>
      <Dielectric Name="Passive" Material="Passive" Thickness="0.4000"/>
      <Dielectric Name="SiO2" Material="SiO2" Thickness="15.7303"/>
      <Dielectric Name="EPI" Material="EPI" Thickness="3.7500"/>
      <Dielectric Name="Substrate" Material="Substrate" Thickness="180.0000"/>
    </Dielectrics>
    <Layers>
      <Substrate Offset="183.75"/>
      <Layer Name="Activ" Type="conductor" Zmin="0.0000" Zmax="0.4000" Material="Activ" Layer="1"/>
      <Layer Name="Metal1" Type="conductor" Zmin="1.0400" Zmax="1.4600" Material="Metal1" Layer="8"/>
      <Layer Name="Metal2" Type="conductor" Zmin="2.0000" Zmax="2.4900" Material="Metal2" Layer="10"/>
      <Layer Name="Metal3" Type="conductor" Zmin="3.0300" Zmax="3.5200" Material="Metal3" Layer="30"/>
      <Layer Name="Metal4" Type="conductor" Zmin="4.0600" Zmax="4.5500" Material="Metal4" Layer="50"/>
      <Layer Name="Metal5" Type="conductor" Zmin="5.0900" Zmax="5.5800" Material="Metal5" Layer="67"/>
      <Layer Name="TopMetal1" Type="conductor" Zmin="6.4303" Zmax="8.4303" Material="TopMetal1" Layer="126"/>
      <Layer Name="TopMetal2" Type="conductor" Zmin="11.2303" Zmax="14.2303" Material="TopMetal2" Layer="134"/>
      <Layer Name="TopVia2" Type="via" Zmin="8.4303" Zmax="11.2303" Material="TopVia2" Layer="133"/>
      <Layer Name="TopVia1" Type="via" Zmin="5.5800" Zmax="6.4303" Material="TopVia1" Layer="125"/>
      <Layer Name="Via4" Type="via" Zmin="4.5500" Zmax="5.0900" Material="Via4" Layer="66"/>
      <Layer Name="Via3" Type="via" Zmin="3.5200" Zmax="4.0600" Material="Via3" Layer="49"/>
      <Layer Name="Via2" Type="via" Zmin="2.4900" Zmax="3.0300" Material="Via2" Layer="29"/>
      <Layer Name="Via1" Type="via" Zmin="1.4600" Zmax="2.0000" Material="Via1" Layer="19"/>
      <Layer Name="Cont" Type="via" Zmin="0.4000" Zmax="1.0400" Material="Cont" Layer="6"/>
      <Layer Name="SUBGND" Type="conductor" Zmin="-3.75" Zmax="0" Material="LOWLOSS" Layer="250"/>
      <Layer Name="BACKSIDEGND" Type="conductor" Zmin="-190" Zmax="-183.75" Material="LOWLOSS" Layer="251"/>
      <Layer Name="MIM" Type="conductor" Zmin="5.6043" Zmax="5.7540" Material="MIM" Layer="36"/>
      <Layer Name="Vmim" Type="via" Zmin="5.7540" Zmax="6.4303" Material="Vmim" Layer="129"/>
      <Layer Name="LBE" Type="dielectric" Zmin="-183.75" Zmax="0" Material="AIR" Layer="157"/>
    </Layers>
  </ELayers>
</Stackup>)xml";

namespace {

// One row of the table below. Rows are filled by position, so reordering fields of the same type,
// such as z_um and thickness_um, would still compile and silently swap their values.
struct Sky130Row {
  const char* name;
  // build_layer_prisms matches a drawn polygon on both numbers: 68/20 is met1 while 68/44 is via,
  // so the layer number alone does not identify a row.
  std::int32_t gds, datatype;
  // Bottom and height in micrometres. From li1 up, each row starts where the one before it ends:
  // via is 0.73 + 0.27 = 1.0, the bottom of met2. Changing one thickness therefore means shifting
  // every row above it, or a gap or overlap appears.
  double z_um, thickness_um;
  // build_layer_prisms compares a layer's type with "metal" exactly when it turns thin conductors
  // into sheets; "poly" and "via" layers stay solid there.
  const char* type;
  const char* color;
  // Relative permittivity and conductivity in S/m. The poly row has zero conductivity and the
  // oxide's 4.2; the other rows have 1.0 and 4.1e7.
  double er, sigma;
};

// clang-format off
constexpr Sky130Row kSky130[] = {
    {"poly",   66, 20, -0.18,  0.18,  "poly",  "#c4725e", 4.2, 0.0},
    {"licon1", 66, 44, -0.1,   0.1,   "via",   "#5a5a62", 1.0, 4.1e7},
    {"li1",    67, 20,  0.0,   0.1,   "metal", "#7b5e8a", 1.0, 4.1e7},
    {"mcon",   67, 44,  0.1,   0.27,  "via",   "#5a5a62", 1.0, 4.1e7},
    {"met1",   68, 20,  0.37,  0.36,  "metal", "#6bbf8a", 1.0, 4.1e7},
    {"via",    68, 44,  0.73,  0.27,  "via",   "#5a5a62", 1.0, 4.1e7},
    {"met2",   69, 20,  1.0,   0.36,  "metal", "#4a9ec2", 1.0, 4.1e7},
    {"via2",   69, 44,  1.36,  0.42,  "via",   "#6e6e78", 1.0, 4.1e7},
    {"met3",   70, 20,  1.78,  0.845, "metal", "#5aad78", 1.0, 4.1e7},
    {"via3",   70, 44,  2.625, 0.39,  "via",   "#6e6e78", 1.0, 4.1e7},
    {"met4",   71, 20,  3.015, 0.845, "metal", "#d9513c", 1.0, 4.1e7},
    {"via4",   71, 44,  3.86,  0.505, "via",   "#7a7a84", 1.0, 4.1e7},
    {"met5",   72, 20,  4.365, 1.26,  "metal", "#e8944a", 1.0, 4.1e7},
};
// clang-format on

constexpr double kMicrometre = 1e-6;

// Unwraps a preset's result, naming the preset in the message if it failed. The value is taken
// unconditionally after the check, so this relies on internal_error not returning. Use it for
// built-in data only, as a bad user file should give an ordinary error.
Stack expect_stack(Result<Stack> r, const char* what) {
  if (!r) internal_error(fmt::format("the {} preset does not build: {}", what, r.error().message));
  return std::move(r).value();
}

}  // namespace

Stack sky130_preset() {
  std::vector<PdkLayer> layers;
  for (const Sky130Row& row : kSky130) {
    // Table values become metres here: met1 at 0.37 with thickness 0.36 gives 3.7e-7 and 3.6e-7.
    PdkLayer l = PdkLayer::make(row.name, row.gds, row.datatype, row.z_um * kMicrometre,
                                row.thickness_um * kMicrometre, row.color, row.type);
    // The make call takes no material values, so both are set on the layer before it is moved into
    // the list.
    l.er = row.er;
    l.sigma = row.sigma;
    layers.push_back(std::move(l));
  }
  // The 3e-4 is already in metres, unlike the table, and must not be scaled again.
  return expect_stack(Stack::with_background("SKY130", std::move(layers), 3e-4, 11.9, 10.0, 4.2, 0.0),
                      "sky130");
}

// Parses the embedded document on every call, so a mistake made while editing it shows up here at
// run time as an internal error, not at compile time.
Stack sg13g2_preset() { return expect_stack(stackup_xml::read_stackup(SG13G2_STACKUP, "SG13G2"), "SG13G2"); }

Result<Stack> preset_by_name(std::string_view kit) {
  // Works on a lower-cased copy, leaving kit as the caller typed it for the error message.
  std::string key = utf8::to_lower(kit);
  // "IHP-SG13G2" becomes "ihpsg13g2" and "Sky_130" becomes "sky130". Spaces are kept, so "sky 130"
  // is refused.
  std::erase_if(key, [](char c) { return c == '-' || c == '_'; });
  // The whole key has to match, so a longer name such as "sky130a" is not accepted.
  if (key == "sky130" || key == "skywater130") return sky130_preset();
  if (key == "sg13g2" || key == "ihpsg13g2") return sg13g2_preset();
  // Also reached by an empty name or one made only of dashes and underscores. A new preset must be
  // added to this list of names by hand.
  return fail(Error::value(fmt::format("unknown PDK {}; available: sky130, sg13g2", text::quoted(kit))));
}

}  // namespace quellon::rfic
