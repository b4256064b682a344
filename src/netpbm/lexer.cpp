/*
 * Splits a header into words and bounded integers, looking one character ahead through the lexer's
 * c. A successful reader leaves c on the character that ended its token, so the next field starts
 * with skip_blank. Nothing is ever put back, so a token that fails part way cannot be read again.
 */
#include "netpbm/lexer.h"

#include <climits>

#include "text/decimal.h"

const header_field width_field{1, INT_MAX, "missing width", "width is not a number",
                               "width out of range"};
const header_field height_field{1, INT_MAX, "missing height", "height is not a number",
                                "height out of range"};

void skip_comment(header_lexer* lexer) {
  while (lexer->c != EOF && lexer->c != '\n' && lexer->c != '\r') advance(lexer);
}

void skip_blank(header_lexer* lexer) {
  for (;;) {
    // skip_comment stops on the line's end, which is then consumed below as white space, so
    // comments on successive lines each get their turn of the loop.
    if (lexer->comments && lexer->c == '#') skip_comment(lexer);
    if (lexer->c == EOF || !is_header_space(lexer->c)) return;
    advance(lexer);
  }
}

bool read_word(header_lexer* lexer, std::size_t limit, std::string* word) {
  word->clear();
  for (; !at_token_end(*lexer); advance(lexer)) {
    // Tested before the append: with limit 2, "Pf" passes, while "Pfx" fails at the x with "Pf" in
    // *word.
    if (word->size() == limit) return false;
    *word += static_cast<char>(lexer->c);
  }
  return true;
}

number read_number(header_lexer* lexer, std::uint64_t most, std::int64_t* value) {
  if (lexer->c == EOF) return number::missing;
  const bool negative = lexer->c == '-';
  if (lexer->c == '-' || lexer->c == '+') advance(lexer);
  if (!is_decimal_digit(lexer->c)) return number::not_a_number;
  std::uint64_t magnitude = 0;
  for (; is_decimal_digit(lexer->c); advance(lexer)) {
    if (!append_digit(&magnitude, lexer->c - '0', most)) return number::out_of_range;
  }
  // Digits that run into something else, as in 12x, make no number.
  if (!at_token_end(*lexer)) return number::not_a_number;
  // most bounds the magnitude far below INT64_MAX for every caller here.
  *value = negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
  return number::ok;
}

bool read_header_number(header_lexer* lexer, const header_field& field, int* value,
                        const char** reason) {
  skip_blank(lexer);
  std::int64_t v = 0;
  switch (read_number(lexer, INT_MAX, &v)) {
    case number::ok:
      // most bounds only the magnitude, so -5 is read as a number and turned away here, as 0 is
      // when lo is 1.
      if (v >= field.lo && v <= field.hi) {
        *value = static_cast<int>(v);
        return true;
      }
      *reason = field.out_of_range;
      return false;
    case number::missing:
      *reason = field.missing;
      return false;
    case number::not_a_number:
      *reason = field.not_a_number;
      return false;
    case number::out_of_range:
      *reason = field.out_of_range;
      return false;
  }
  return false;
}
