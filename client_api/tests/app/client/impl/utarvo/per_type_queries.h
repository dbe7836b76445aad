// The queries of one value "v" per parameter type ("t_uint8" .. "t_hex", raw and hex forms) and
// "t_list" (a list of uint8), for the tests' interface documents: ids 1 and 2.
#pragma once

// Supplies a run of query elements without a root, so a test document has to put its own opening
// and closing tags around it, and may add further queries beside it. Ids repeat here, which leaves
// the name as the key to pick a query by. Request and response have the same shape, so one query
// serves both for binding a value from JSON and for decoding the same type from a reply. "t_raw"
// and "t_hex" share the type raw and differ only in representation, that is, in how the bytes are
// written as text.
inline constexpr char kPerTypeQueries[] = R"(
  <query id="1" name="t_uint8"><request><parameter name="v" type="uint8"/></request>
    <response><parameter name="v" type="uint8"/></response></query>
  <query id="1" name="t_uint16"><request><parameter name="v" type="uint16"/></request>
    <response><parameter name="v" type="uint16"/></response></query>
  <query id="1" name="t_uint32"><request><parameter name="v" type="uint32"/></request>
    <response><parameter name="v" type="uint32"/></response></query>
  <query id="1" name="t_int8"><request><parameter name="v" type="int8"/></request>
    <response><parameter name="v" type="int8"/></response></query>
  <query id="1" name="t_int16"><request><parameter name="v" type="int16"/></request>
    <response><parameter name="v" type="int16"/></response></query>
  <query id="1" name="t_int32"><request><parameter name="v" type="int32"/></request>
    <response><parameter name="v" type="int32"/></response></query>
  <query id="1" name="t_float"><request><parameter name="v" type="float"/></request>
    <response><parameter name="v" type="float"/></response></query>
  <query id="1" name="t_double"><request><parameter name="v" type="double"/></request>
    <response><parameter name="v" type="double"/></response></query>
  <query id="1" name="t_raw"><request><parameter name="v" type="raw"/></request>
    <response><parameter name="v" type="raw"/></response></query>
  <query id="1" name="t_hex"><request><parameter name="v" type="raw" representation="hex"/>
    </request><response><parameter name="v" type="raw" representation="hex"/></response></query>
  <query id="2" name="t_list"><request><list name="v"><parameter name="x" type="uint8"/></list>
    </request><response><list name="v"><parameter name="x" type="uint8"/></list></response></query>
)";
