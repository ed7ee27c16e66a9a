// The reader of float literal text, beside ParseIntLitBits (token.h): the
// one place the compiler turns a float's written form into its value.
#pragma once

#include <optional>
#include <string_view>

namespace ryn::token {

// The value of a float literal's text: digits with "_" separators and a
// fraction, or the forms the compiler writes for the values it computes
// (an exponent, "-0", "NaN", "+Inf", "-Inf"). None for any other text and
// for a finite text beyond the range of a 64-bit float.
std::optional<double> ParseFloatLit(std::string_view text);

}  // namespace ryn::token
