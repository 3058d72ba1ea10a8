/* JSON tokenizer: a flat array of tokens that point into the text, nothing copied or decoded. */
#ifndef TQ_JSON_H
#define TQ_JSON_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum json_tok_type {
  JSON_TOK_END = 0,
  JSON_TOK_STRING = 1, /* characters between the quotes, escapes kept; or an unquoted member name */
  JSON_TOK_NUMBER = 2,
  JSON_TOK_OBJECT = 3,
  JSON_TOK_TRUE = 4,
  JSON_TOK_FALSE = 5,
  JSON_TOK_NULL = 6,
  JSON_TOK_ARRAY = 7
} json_tok_type;

typedef struct json_tok {
  const char* ptr;
  uint32_t len;
  int num_desc; /* tokens that follow inside this one, all levels */
  json_tok_type type;
} json_tok;

/* Scanner state. With grow set the scanner allocates toks itself (100 first, doubled when full);
   otherwise the caller's array of cap tokens is used and never exceeded. */
typedef struct json_scanner {
  const char* end;
  const char* cur;
  json_tok* toks;
  int cap;
  int count;
  int grow;
} json_scanner;

#define JSON_STRING_INVALID -1
#define JSON_STRING_INCOMPLETE -2
#define JSON_TOKEN_ARRAY_TOO_SMALL -3

/* Deepest nesting of objects and arrays that a document may have. */
#define JSON_MAX_DEPTH 256

/* 0, -1 invalid text, -2 text ends too early, -3 token array full or out of memory. */
int json_scan_document(json_scanner* s);
/* A new token array ended by a JSON_TOK_END token (free() it), or NULL on any error. */
json_tok* json_tokenize(const char* text, size_t len);
/* The token at a path such as "a.b[2].c" below the first token, or NULL. */
const json_tok* json_find(const char* path, const json_tok* toks);

#ifdef __cplusplus
}

/* The same look-up with the arguments the other way round. */
inline const json_tok* json_find(const json_tok* toks, const char* path) { return json_find(path, toks); }
#endif

#endif
