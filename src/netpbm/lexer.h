#pragma once

// The lexer of the netpbm headers, shared by the PGM and PFM parsers: one small reader per
// header token (the magic word, a decimal number, a word such as PFM's scale), over a stream read
// front to back one character ahead, so a pipe will do. Internal to this library.
//
// A lexer reads only its own stream and keeps no other state, so lexers of different streams may
// run on different threads. Nothing here allocates beyond the word a caller asks for.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "netpbm/input.h"

// The white space that separates header fields in every netpbm format.
constexpr bool is_header_space(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

struct header_lexer {
  std::FILE* file = nullptr;
  // PGM: '#' starts a comment that runs to the end of its line and counts as white space.
  // PFM has no comments: there '#' is an ordinary character.
  bool comments = false;
  int c = EOF;               // the next character, already read; EOF at the end or on an error
  std::size_t consumed = 0;  // characters read from the stream, c among them
};

// Reads the next character into lexer->c.
inline void advance(header_lexer* lexer) {
  lexer->c = std::getc(lexer->file);
  if (lexer->c != EOF) ++lexer->consumed;
}

// A lexer at the start of file, its first character read.
inline header_lexer start_lexer(std::FILE* file, bool comments) {
  header_lexer lexer;
  lexer.file = file;
  lexer.comments = comments;
  advance(&lexer);
  return lexer;
}

// Where a token ends: white space, the end of the stream, or a comment's start.
constexpr bool at_token_end(const header_lexer& lexer) {
  return lexer.c == EOF || is_header_space(lexer.c) || (lexer.comments && lexer.c == '#');
}

// At a comment's '#': skips to its CR or LF, which becomes c (consumed), or to the end.
void skip_comment(header_lexer* lexer);

// Skips white space and, where the format has them, comments: c becomes the first character
// of the next token, or EOF.
void skip_blank(header_lexer* lexer);

// The token that starts at c, when it has at most limit characters: then true, with c the
// character that ended it. False for a longer token, which is never a valid field; the stream is
// then left inside it. *word holds at most limit characters either way.
bool read_word(header_lexer* lexer, std::size_t limit, std::string* word);

enum class number { ok, missing, not_a_number, out_of_range };

// A decimal integer that starts at c: an optional sign, then digits up to a token end. missing
// when c is EOF; out_of_range as soon as the magnitude exceeds most (at most INT64_MAX), so a
// run of digits of any length overruns nothing; not_a_number for anything else. On ok, *value
// holds it (a sign on 0 is allowed) and c is the character that ended it; otherwise *value is
// untouched and the stream is left inside the token.
number read_number(header_lexer* lexer, std::uint64_t most, std::int64_t* value);

// A header number: its range and what to say when it is wrong (static text).
struct header_field {
  int lo;
  int hi;
  const char* missing;
  const char* not_a_number;
  const char* out_of_range;
};

// The image size, the same in every netpbm header: 1 to INT_MAX, as the int the size is held in
// allows.
extern const header_field width_field;
extern const header_field height_field;

// One header number after any blank: true with *value set, or false with *reason set.
bool read_header_number(header_lexer* lexer, const header_field& field, int* value,
                        const char** reason);
