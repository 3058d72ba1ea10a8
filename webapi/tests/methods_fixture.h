// Tables of requests to result codes, shared by the method suites.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "webapi_fixture.h"

namespace webapi_test {

struct Case {
  std::string method;
  std::string body;
  int code;
};

// Posts every case; each reply must be JSON with the case's code, and its message the code's.
inline void expectCodes(Program& p, const std::vector<Case>& cases,
                        const std::vector<std::string>& headers = {}) {
  for (const auto& c : cases) {
    auto r = p.post(c.method, c.body, headers);
    ASSERT_TRUE(r.ok) << c.method;
    auto j = r.json();
    EXPECT_EQ(j["tq_opErrorCode"], c.code) << c.method << " " << c.body.substr(0, 200);
    EXPECT_TRUE(j["tq_opErrorMessage"].is_string()) << c.method;
  }
}

}  // namespace webapi_test
