// The registered functions every parser starts with: sum, avg, length, substr, uc, lc, concat,
// eval, lpad, rpad, repeat, and the two escaping functions html and urlencode.
#pragma once

#include <string>

#include "app/client/impl/tpt/template_parser.h"

namespace TPT {

void registerEngineFunctions(FunctionTable& functions);

// "&", "<", ">", '"' and "'" written as HTML entities; every other byte as it is.
std::string htmlEscape(const std::string& text);

}  // namespace TPT
