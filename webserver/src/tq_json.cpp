#include "tq_json.h"

#include <stdlib.h>
#include <string.h>

namespace {

bool isWhite(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

void skipWhite(json_scanner* s) {
  while (s->cur < s->end && isWhite(*s->cur)) s->cur++;
}

// Index of the new token, or -3. Indexes, not pointers: the array may move when it grows.
int addToken(json_scanner* s, json_tok_type type, const char* start) {
  if (s->count >= s->cap) {
    if (!s->grow) return JSON_TOKEN_ARRAY_TOO_SMALL;
    int cap = s->cap > 0 ? s->cap * 2 : 100;
    if (cap <= s->cap) return JSON_TOKEN_ARRAY_TOO_SMALL;
    json_tok* t = static_cast<json_tok*>(realloc(s->toks, sizeof(json_tok) * static_cast<size_t>(cap)));
    if (!t) return JSON_TOKEN_ARRAY_TOO_SMALL;
    s->toks = t;
    s->cap = cap;
  }
  json_tok& t = s->toks[s->count];
  t.ptr = start;
  t.len = 0;
  t.num_desc = 0;
  t.type = type;
  return s->count++;
}

void completeToken(json_scanner* s, int idx, const char* end) {
  json_tok& t = s->toks[idx];
  t.len = static_cast<uint32_t>(end - t.ptr);
  t.num_desc = s->count - idx - 1;
}

int scanValue(json_scanner* s, int depth);

int scanString(json_scanner* s) {
  s->cur++;  // opening quote
  int idx = addToken(s, JSON_TOK_STRING, s->cur);
  if (idx < 0) return idx;
  for (;;) {
    if (s->cur >= s->end) return JSON_STRING_INCOMPLETE;
    unsigned char c = static_cast<unsigned char>(*s->cur);
    if (c == '"') {
      completeToken(s, idx, s->cur);
      s->cur++;
      return 0;
    }
    ptrdiff_t left = s->end - s->cur;
    if (c == '\\') {
      if (left < 2) return JSON_STRING_INCOMPLETE;
      char e = s->cur[1];
      if (e == 'u') {
        if (left < 6) return JSON_STRING_INCOMPLETE;
        for (int i = 2; i < 6; i++)
          if (!isHex(s->cur[i])) return JSON_STRING_INVALID;
        s->cur += 6;
      } else if (strchr("\"/\\bfnrt", e) && e != '\0') {
        s->cur += 2;
      } else {
        return JSON_STRING_INVALID;
      }
      continue;
    }
    // Byte by byte: a byte of 0x80 or more is taken as it is, and one that follows it is looked at
    // on its own, so no control byte, quote or backslash hides behind one.
    if (c < 0x20) return JSON_STRING_INVALID;
    if (left <= 1) return JSON_STRING_INCOMPLETE;  // must leave a byte for the closing quote
    s->cur += 1;
  }
}

int scanName(json_scanner* s) {
  if (s->cur >= s->end) return JSON_STRING_INCOMPLETE;
  if (*s->cur == '"') return scanString(s);
  if (!isAlpha(*s->cur)) return JSON_STRING_INVALID;
  int idx = addToken(s, JSON_TOK_STRING, s->cur);
  if (idx < 0) return idx;
  while (s->cur < s->end && (isAlpha(*s->cur) || isDigit(*s->cur) || *s->cur == '_')) s->cur++;
  if (s->cur >= s->end) return JSON_STRING_INCOMPLETE;
  completeToken(s, idx, s->cur);
  return 0;
}

int scanDigits(json_scanner* s) {
  if (s->cur >= s->end) return JSON_STRING_INCOMPLETE;
  if (!isDigit(*s->cur)) return JSON_STRING_INVALID;
  while (s->cur < s->end && isDigit(*s->cur)) s->cur++;
  return 0;
}

int scanNumber(json_scanner* s) {
  int idx = addToken(s, JSON_TOK_NUMBER, s->cur);
  if (idx < 0) return idx;
  if (*s->cur == '-') s->cur++;
  int r = scanDigits(s);
  if (r) return r;
  if (s->cur < s->end && *s->cur == '.') {
    s->cur++;
    if ((r = scanDigits(s))) return r;
  }
  if (s->cur < s->end && (*s->cur == 'e' || *s->cur == 'E')) {
    s->cur++;
    if (s->cur < s->end && (*s->cur == '+' || *s->cur == '-')) s->cur++;
    if ((r = scanDigits(s))) return r;
  }
  completeToken(s, idx, s->cur);
  return 0;
}

int scanLiteral(json_scanner* s, const char* word, json_tok_type type) {
  int idx = addToken(s, type, s->cur);
  if (idx < 0) return idx;
  for (const char* w = word; *w; w++, s->cur++) {
    if (s->cur >= s->end) return JSON_STRING_INCOMPLETE;
    if (*s->cur != *w) return JSON_STRING_INVALID;
  }
  completeToken(s, idx, s->cur);
  return 0;
}

int scanObject(json_scanner* s, int depth) {
  if (depth > JSON_MAX_DEPTH) return JSON_STRING_INVALID;
  int idx = addToken(s, JSON_TOK_OBJECT, s->cur);
  if (idx < 0) return idx;
  s->cur++;
  for (;;) {
    skipWhite(s);
    if (s->cur >= s->end) return JSON_STRING_INCOMPLETE;
    if (*s->cur == '}') break;
    int r = scanName(s);
    if (r) return r;
    skipWhite(s);
    if (s->cur >= s->end) return JSON_STRING_INCOMPLETE;
    if (*s->cur != ':') return JSON_STRING_INVALID;
    s->cur++;
    skipWhite(s);
    if ((r = scanValue(s, depth))) return r;
    skipWhite(s);
    if (s->cur < s->end && *s->cur == ',') s->cur++;
  }
  s->cur++;
  completeToken(s, idx, s->cur);
  return 0;
}

int scanArray(json_scanner* s, int depth) {
  if (depth > JSON_MAX_DEPTH) return JSON_STRING_INVALID;
  int idx = addToken(s, JSON_TOK_ARRAY, s->cur);
  if (idx < 0) return idx;
  s->cur++;
  for (;;) {
    skipWhite(s);
    if (s->cur >= s->end) return JSON_STRING_INCOMPLETE;
    if (*s->cur == ']') break;
    int r = scanValue(s, depth);
    if (r) return r;
    skipWhite(s);
    if (s->cur < s->end && *s->cur == ',') s->cur++;
  }
  s->cur++;
  completeToken(s, idx, s->cur);
  return 0;
}

int scanValue(json_scanner* s, int depth) {
  if (s->cur >= s->end) return JSON_STRING_INCOMPLETE;
  char c = *s->cur;
  if (c == '"') return scanString(s);
  if (c == '-' || isDigit(c)) return scanNumber(s);
  if (c == '[') return scanArray(s, depth + 1);
  if (c == '{') return scanObject(s, depth + 1);
  if (c == 'f') return scanLiteral(s, "false", JSON_TOK_FALSE);
  if (c == 'n') return scanLiteral(s, "null", JSON_TOK_NULL);
  if (c == 't') return scanLiteral(s, "true", JSON_TOK_TRUE);
  return JSON_STRING_INVALID;
}

}  // namespace

extern "C" int json_scan_document(json_scanner* s) {
  if (!s || !s->cur || !s->end || s->end < s->cur) return JSON_STRING_INVALID;
  if (s->cur == s->end) return JSON_STRING_INCOMPLETE;
  skipWhite(s);
  if (s->cur >= s->end) return JSON_STRING_INCOMPLETE;
  if (*s->cur != '{') return JSON_STRING_INVALID;
  int r = scanObject(s, 1);
  if (r) return r;
  int idx = addToken(s, JSON_TOK_END, s->cur);
  return idx < 0 ? idx : 0;
}

extern "C" json_tok* json_tokenize(const char* text, size_t len) {
  if (!text || len > 0x7FFFFFFFu) return nullptr;
  json_scanner s{};
  s.cur = text;
  s.end = text + len;
  s.grow = 1;
  if (json_scan_document(&s) != 0) {
    free(s.toks);
    return nullptr;
  }
  return s.toks;
}

extern "C" const json_tok* json_find(const char* path, const json_tok* toks) {
  if (!path || !toks) return nullptr;
  const json_tok* cur = toks;
  const char* p = path;
  while (*p) {
    const json_tok *first = cur + 1, *end = cur + 1 + cur->num_desc;
    const json_tok* found = nullptr;
    if (*p == '[') {
      if (cur->type != JSON_TOK_ARRAY) return nullptr;
      p++;
      unsigned long idx = 0;
      const char* digits = p;
      for (; *p != ']'; p++) {
        if (!isDigit(*p) || p - digits > 9) return nullptr;
        idx = idx * 10 + static_cast<unsigned long>(*p - '0');
      }
      if (p == digits) return nullptr;
      p++;
      if (cur->num_desc <= 0) return nullptr;
      unsigned long i = 0;
      for (const json_tok* e = first; e < end; e += 1 + e->num_desc, i++) {
        if (i == idx) {
          found = e;
          break;
        }
      }
    } else {
      if (cur->type != JSON_TOK_OBJECT) return nullptr;
      const char* name = p;
      while (*p && *p != '.' && *p != '[') p++;
      size_t nlen = static_cast<size_t>(p - name);
      if (cur->num_desc <= 0) return nullptr;
      for (const json_tok* e = first; e < end;) {
        if (e->type != JSON_TOK_STRING) return nullptr;
        const json_tok* value = e + 1;
        if (value >= end) return nullptr;
        if (e->len == nlen && memcmp(e->ptr, name, nlen) == 0) {
          found = value;
          break;
        }
        e = value + 1 + value->num_desc;
      }
    }
    if (!found) return nullptr;
    cur = found;
    if (*p == '.') p++;
  }
  return cur;
}
