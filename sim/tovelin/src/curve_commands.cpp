// Command 104, the curve dialogue: the host names a curve by its identifier and the token asks for
// the components it needs, one per exchange, until it answers 22. The token checks each component
// against the curve it knows under that identifier.
#include "key_crypto.h"

#include <cctype>

namespace tovsim {

namespace {

constexpr uint8_t kSubParameters = 32;  // the identifier alone: the start, or the answer to 23
constexpr uint8_t kSubFirstComponent = 33;
constexpr uint8_t kSubLastComponent = 38;
constexpr uint8_t kAskParameters = 23;
constexpr uint8_t kDone = 22;
// Codes of the components: 16 A, 17 B, 18 P, 19 N, 20 Gx, 21 Gy; asked in this order.
constexpr uint8_t kAskOrder[] = {18, 16, 17, 20, 21, 19};

// A and B come as text: an optional minus sign, upper-case hexadecimal with two digits per byte and
// no leading zero byte ("00" for zero), and a terminating zero byte.
bool readText(const Bytes& in, bool& negative, Bytes& magnitude) {
  if (in.size() < 3 || in.back() != 0) return false;
  size_t at = 0;
  negative = in[0] == '-';
  if (negative) ++at;
  const size_t digits = in.size() - 1 - at;
  if (digits == 0 || digits % 2 != 0) return false;
  magnitude.clear();
  for (size_t i = at; i + 1 < in.size(); i += 2) {
    auto nibble = [](uint8_t ch) -> int {
      if (ch >= '0' && ch <= '9') return ch - '0';
      if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
      return -1;
    };
    int hi = nibble(in[i]), lo = nibble(in[i + 1]);
    if (hi < 0 || lo < 0) return false;
    magnitude.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  const bool zero = magnitude.size() == 1 && magnitude[0] == 0;
  return (zero && !negative) || magnitude[0] != 0;
}

// P, N, Gx and Gy come as big-endian bytes without leading zero bytes.
bool readBytes(const Bytes& in, Bytes& magnitude) {
  if (!in.empty() && in[0] == 0) return false;
  magnitude = in;
  return true;
}

uint8_t nextQuestion(CurveLesson& lesson) {
  for (uint8_t code : kAskOrder)
    if (!lesson.received.count(code)) return lesson.asked = code;
  lesson.taught = true;
  lesson.asked = 0;
  return kDone;
}

// 2 sub-code; 3 L; 7 the identifier (L bytes); for a component: M (4 bytes) and M bytes.
// Reply: one byte, the token's next question.
void askNext(CommandContext& c) {
  if (!c.has(7)) return c.fail(kArgumentsBad);
  const uint8_t sub = c.u8(2);
  const uint32_t length = c.u32(3);
  if (length > c.request.size() - 7) return c.fail(kArgumentsBad);
  const Bytes params(c.request.begin() + 7, c.request.begin() + 7 + static_cast<long>(length));
  const size_t after = 7 + size_t{length};
  auto nid = curveNid(params);
  if (!nid) return c.fail(kDomainParamsInvalid);
  CurveLesson& lesson = c.power.curves[params];
  const bool named = c.state.curveDialogue == CurveDialogue::Named;

  uint8_t question;
  if (sub == kSubParameters) {
    if (c.request.size() != after) return c.fail(kArgumentsBad);
    if (named) {
      // The identifier, then the identifier again when asked for it.
      const bool second = lesson.asked == kAskParameters;
      lesson.asked = second ? 0 : kAskParameters;
      lesson.taught |= second;
      question = second ? kDone : kAskParameters;
    } else {
      // A new dialogue; a curve taught before stays usable meanwhile.
      lesson.received.clear();
      question = nextQuestion(lesson);
    }
  } else if (sub >= kSubFirstComponent && sub <= kSubLastComponent && !named) {
    if (c.request.size() < after + 4 || c.request.size() - after - 4 != c.u32(after))
      return c.fail(kArgumentsBad);
    const uint8_t code = static_cast<uint8_t>(sub - kSubFirstComponent + 16);
    // Only the component asked for, or one that came already (another host's dialogue on this curve).
    if (code != lesson.asked && !lesson.received.count(code)) return c.fail(kArgumentsBad);
    const Bytes value(c.request.begin() + static_cast<long>(after + 4), c.request.end());
    bool negative = false;
    Bytes magnitude;
    const bool text = code == 16 || code == 17;
    if (!(text ? readText(value, negative, magnitude) : readBytes(value, magnitude)))
      return c.fail(kArgumentsBad);
    if (!curveComponentMatches(*nid, code, negative, magnitude)) return c.fail(kTemplateInconsistent);
    lesson.received.insert(code);
    question = nextQuestion(lesson);
  } else {
    return c.fail(kArgumentsBad);
  }
  c.payload.push_back(question);
}

// Every reply of the dialogue is 6 bytes; a refusal carries a zero question.
void sendEcParams(CommandContext& c) {
  askNext(c);
  if (c.payload.empty()) c.payload.push_back(0);
}

}  // namespace

bool curveTaught(const PowerState& power, const Bytes& params) {
  auto it = power.curves.find(params);
  return it != power.curves.end() && it->second.taught;
}

void addCurveCommands(CommandTable& t) {
  t.add(104, "SendEcParams", sendEcParams, [](const TokenState& s) { return s.firmware[0] >= 5; });
}

}  // namespace tovsim
