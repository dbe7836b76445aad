// The interface document the query fuzz targets run against: scalars of every type, raw values
// (plain and hex), nested lists, defaults, a list of empty records (kept apart: a reply makes
// up to 65535 of them from two bytes, which slows every input that selects it) and such a list
// inside another list (where only the bound on empty records per reply keeps a reply small).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/client/impl/utarvo/query_model.h"

namespace fuzzmodels {

inline const char* const kDocument = R"(<?xml version="1.0"?>
<!-- device interface used by the fuzz targets -->
<utarvo_queries>
  <query id="1" name="scalars.json"><request>
    <parameter name="a" type="uint8"/><parameter name="b" type="uint16"/>
    <parameter name="c" type="uint32"/><parameter name="d" type="int8"/>
    <parameter name="e" type="int16" default="-3"/><parameter name="f" type="int32"/>
  </request><response format="json">
    <parameter name="a" type="uint8"/><parameter name="b" type="uint16"/>
    <parameter name="c" type="uint32"/><parameter name="d" type="int8"/>
    <parameter name="e" type="int16"/><parameter name="f" type="int32"/>
  </response></query>
  <query id="2" name="reals.json"><request>
    <parameter name="x" type="float"/><parameter name="y" type="double" default="2.5"/>
  </request><response>
    <parameter name="x" type="float"/><parameter name="y" type="double"/>
  </response></query>
  <query id="3" name="raw.json"><request>
    <parameter name="r" type="raw"/><parameter name="h" type="raw" representation="hex"/>
  </request><response>
    <parameter name="r" type="raw"/><parameter name="h" type="raw" representation="hex"/>
  </response></query>
  <query id="4" name="lists.json"><request>
    <parameter name="n" type="uint8"/>
    <list name="rows"><parameter name="k" type="uint16"/>
      <list name="cells"><parameter name="c" type="raw" representation="hex"/>
        <parameter name="v" type="int8"/></list>
    </list>
  </request><response>
    <parameter name="n" type="uint8"/>
    <list name="rows"><parameter name="k" type="uint16"/>
      <list name="cells"><parameter name="c" type="raw" representation="hex"/>
        <parameter name="v" type="int8"/></list>
    </list>
  </response></query>
  <query id="5" name="empties.json"><request>
    <parameter name="e" type="list"/><parameter name="z" type="uint8"/>
  </request><response>
    <parameter name="e" type="list"/><parameter name="z" type="uint8"/>
  </response></query>
  <query id="-1" name="none.json"><request/><response/></query>
  <query id="6" name="nested_empties.json"><request/><response>
    <list name="o"><parameter name="k" type="uint8"/><parameter name="e" type="list"/></list>
  </response></query>
</utarvo_queries>)";

inline const char* const kNames[] = {"scalars.json",       "reals.json", "raw.json",
                                     "lists.json",         "none.json",  "empties.json",
                                     "nested_empties.json"};
constexpr std::size_t kCount = sizeof(kNames) / sizeof(kNames[0]);

inline std::shared_ptr<const tarvo::QueryModel> model(std::uint8_t selector) {
  static const std::shared_ptr<const tarvo::QueryModelMap> map = [] {
    std::int32_t error = 0;
    auto loaded = tarvo::QueryModelFactory(kDocument, nullptr).load(error);
    if (!loaded) std::abort();
    return loaded;
  }();
  return map->at(kNames[selector % kCount]);
}

}  // namespace fuzzmodels
