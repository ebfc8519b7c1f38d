/*
 * Checks that an action name reaches the first responder in the chain that answers it, and no
 * other. Stub responders answer fixed sets of names and record what they perform, so the tests can
 * see both the chosen target and the untouched rest. The chain gets its responders from a
 * callback, so a change of focus shows in the next query.
 */
#include "platform/responder_chain.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace plovex {
namespace {

class StubResponder : public Responder {
 public:
  explicit StubResponder(std::set<std::string> actions) : actions_(std::move(actions)) {}
  // The match is exact. The name is copied into a string because this set cannot be searched with
  // a string view.
  bool respondsToAction(std::string_view action) const override {
    return actions_.count(std::string(action)) != 0;
  }
  void performAction(std::string_view action) override { performed.emplace_back(action); }
  std::vector<std::string> performed;

 private:
  std::set<std::string> actions_;
};

// The desktop order: focused web view, window, application object, delegate.
struct Chain {
  StubResponder webView{{"copy:", "paste:", "selectAll:"}};
  StubResponder window{{"performClose:", "performMiniaturize:"}};
  StubResponder application{{"hide:", "terminate:"}};
  // Repeats "copy:" from the web view, so that the order of the chain, not just membership,
  // decides who gets it.
  StubResponder delegate{{"copyPageUrl:", "refreshData:", "copy:"}};
  bool webViewFocused = true;
  // The callback captures this, so a Chain has to stay where it was built. Without focus the first
  // entry is null, and the chain has to pass over it.
  ResponderChain chain{[this] {
    return std::vector<Responder*>{webViewFocused ? &webView : nullptr, &window, &application,
                                   &delegate};
  }};
};

TEST(ResponderChain, ActionGoesToTheFirstResponderThatAnswersIt) {
  struct Case {
    const char* action;
    // A pointer to member lets the table name a responder before any Chain exists; each row then
    // gets a fresh one.
    StubResponder Chain::*expected;
  };
  const Case cases[] = {
      {"copy:", &Chain::webView},  // the delegate answers it too, but comes later
      {"paste:", &Chain::webView},         {"performClose:", &Chain::window},
      {"terminate:", &Chain::application}, {"refreshData:", &Chain::delegate},
  };
  for (const Case& c : cases) {
    Chain chain;
    EXPECT_EQ(chain.chain.targetFor(c.action), &(chain.*c.expected)) << c.action;
    EXPECT_TRUE(chain.chain.perform(c.action)) << c.action;
    for (StubResponder Chain::*r :
         {&Chain::webView, &Chain::window, &Chain::application, &Chain::delegate}) {
      const auto& performed = (chain.*r).performed;
      if (r == c.expected) {
        // Comparing the whole record also shows that the action was performed exactly once.
        EXPECT_EQ(performed, std::vector<std::string>{c.action}) << c.action;
      } else {
        EXPECT_TRUE(performed.empty()) << c.action;
      }
    }
  }
}

TEST(ResponderChain, WithoutAFocusedWebViewTheNextAnswererTakesOverOrNobodyDoes) {
  Chain chain;
  chain.webViewFocused = false;
  // With the web view out, the delegate is the only one left that answers "copy:". Nobody else
  // answers "paste:" or "selectAll:".
  EXPECT_EQ(chain.chain.targetFor("copy:"), &chain.delegate);
  EXPECT_FALSE(chain.chain.isEnabled("paste:"));
  EXPECT_FALSE(chain.chain.perform("selectAll:"));
  EXPECT_TRUE(chain.webView.performed.empty());

  // The chain is asked afresh: focus coming back puts the web view first again.
  chain.webViewFocused = true;
  EXPECT_TRUE(chain.chain.isEnabled("paste:"));
  EXPECT_EQ(chain.chain.targetFor("copy:"), &chain.webView);
}

TEST(ResponderChain, AnActionNobodyAnswersIsDisabledAndPerformsNothing) {
  Chain chain;
  // Near misses are included: another case, a missing colon and the empty name must not match
  // "copy:".
  for (const char* action : {"undo:", "Copy:", "copy", "", "showAbout:"}) {
    EXPECT_FALSE(chain.chain.isEnabled(action)) << action;
    EXPECT_FALSE(chain.chain.perform(action)) << action;
  }
  for (StubResponder* r : {&chain.webView, &chain.window, &chain.application, &chain.delegate}) {
    EXPECT_TRUE(r->performed.empty());
  }
}

}  // namespace
}  // namespace plovex
