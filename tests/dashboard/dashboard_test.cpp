// Golden renders of the three screens, colour on and off, from a table of
// standings and agent states; the family rules and the per-family sums.
#include "core/dashboard/dashboard.hpp"

#include <gtest/gtest.h>

#include <unistd.h>
#include <cmath>
#include <limits>

namespace corvane {
namespace {

// The colour codes spelled out, so that a golden shows where each span goes.
const std::string B = "\x1b[1m", R = "\x1b[0m", G = "\x1b[38;5;245m", O = "\x1b[38;5;208m", GR = "\x1b[32m",
                  RD = "\x1b[31m";

// Both values reach the renderer through trends, token counts and intervals, where a cast to an
// integer would be undefined behaviour, so the cases built on them pin what is shown instead.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

const SystemTime kNow = fromSecondsSinceEpoch(1'797'422'400);  // 2026-12-16T12:00:00Z
// Dates are built backwards from the fixed kNow, and the golden status tests pass that same kNow
// as the current time, so an expected age such as "1m ago" does not depend on when the test runs.
SystemTime secondsAgo(int64_t s) { return kNow - std::chrono::seconds(s); }

constexpr int32_t kLivePid = 4242;
// Searching backwards from position 0 can match at the very start and nowhere else, so this is a
// prefix test that does not scan the rest of the screen.
bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// The injected probe reports kLivePid as alive and every other pid as dead, and ignores the start
// time. Status goldens therefore do not depend on which processes exist on the machine.
Dashboard plain() {
    return Dashboard(false, [](int32_t pid, SystemTime) { return pid == kLivePid; });
}
// Same probe as plain(), so the two renderers differ in colour alone and their screens can be
// compared with each other.
Dashboard coloured() {
    return Dashboard(true, [](int32_t pid, SystemTime) { return pid == kLivePid; });
}

// A standing with every optional part of the screen present: rank, rising trends, a streak at its
// best, models, visibility and crew. The values are chosen to sit on rounding edges, so changing
// one usually changes several goldens here and in the status and watch tests.
MeResponse full() {
    MeResponse me;
    me.handle = "ada";
    me.rank = 3;
    me.totalPlayers = 12345;
    me.streakDays = 7;
    // Equal to the current streak, which is what brings up "personal best". falling() has 3 days
    // against a best of 10, and minimal() has 0 against 0; neither shows it.
    me.streakBest = 7;
    // All time, today and the week are the first, second and fourth values, shown as 1.25B, 2K and
    // 3.4M. The last two are the trends: 500 against yesterday, and 12.7 percent, which is cut to
    // 12 and not rounded to 13.
    me.tokens = {1.25e9, 1500, 1000, 3.4e6, 500, 12.7};
    // The order is all time, today, week, unlike the order on the screen. The last two are ties in
    // decimal form: 0.125 goes to the even $0.12 and 2.675 to the even $2.68.
    me.spendUsd = {1234.5, 0.125, 2.675};
    // The two claude names fall into one family whose sums equal the totals above: 1e9 + 2.5e8 =
    // 1.25B tokens, 1000 + 500 = 1500 today and 1000 + 234.5 = $1,234.50. The o3 model counts as
    // gpt, and its absent value for today is shown as 0.
    me.byModel = {{"claude-opus-4", 1e9, 1000, 1000},
                  {"anthropic/Claude-Sonnet-4", 2.5e8, 500, 234.5},
                  {"o3-mini", 999, std::nullopt, 0}};
    // The second number is the movement that the header shows as "2 this week"; its sign picks the
    // arrow. The first number does not appear in the goldens.
    me.weekRank = MeResponse::WeekRankInfo{2, 2};
    me.visibility = "public";
    me.crew = MeResponse::CrewInfo{"night-owls"};
    return me;
}

// A standing with as little as possible: no rank gives "unranked" without the player total, no
// models leaves out the whole table, and unset amounts show as zero. Other tests start from it and
// set just the field they are about.
MeResponse minimal() {
    MeResponse me;
    me.handle = "newbie";
    me.totalPlayers = 1;
    me.streakBest = 0;
    me.tokens.vsYesterday = 0.4;  // whole part 0: no suffix
    // A movement of 0 has no direction, so the header ends after the rank, with no arrow and no
    // separator.
    me.weekRank = MeResponse::WeekRankInfo{5, 0};
    return me;
}

// The downward counterpart of full(): each trend is negative, so arrows point down and, with
// colour, turn red. It also covers a negative spend and a family with a tiny share of today.
MeResponse falling() {
    MeResponse me;
    me.handle = "bo";
    me.rank = 1;
    me.totalPlayers = 999;
    me.streakDays = 3;
    me.streakBest = 10;
    // The trend's magnitude is formatted, not the signed value: -2500 becomes a down arrow and 2K,
    // since CompactFormat::tokens gives negative values no unit. The percentage -40.9 is cut
    // towards zero to 40.
    me.tokens = {5e6, 200, 2700, 9e5, -2500, -40.9};
    me.spendUsd = {-3, 0, 999'999.99};
    // Listed out of order on purpose for the sort by today's tokens: qwen-2 with 10, copilot with
    // 1e-9, gpt4 with 0. The largest gets the full bar of 12 blocks, any amount above zero gets at
    // least one block although the number prints as 0, and exactly zero gets none.
    me.byModel = {{"gpt-4o", 10, 0, 1}, {"qwen-2", 20, 10, 2}, {"Github-Copilot-X", 5, 1e-9, 0}};
    me.weekRank = MeResponse::WeekRankInfo{4, -2};
    return me;
}

TEST(DashboardMe, GoldenRendersWithoutColour) {
    struct Case {
        const char* name;
        MeResponse me;
        std::string screen;
    } cases[] = {
        {"full", full(),
         "  @ada   \u00b7  rank 3 of 12,345   \u00b7  \u25b2 2 this week\n"
         "\n"
         "  today             2K  $0.12  \u25b2 500 vs yesterday\n"
         "  this week       3.4M  $2.68  \u25b2 12% vs last\n"
         "  all time       1.25B  $1,234.50\n"
         "  streak      7 days  personal best\n"
         "\n"
         "  by model                   today  all time      spend\n"
         "  claude    \u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588        2K     1.25B     "
         " $1,234.50\n"
         "  gpt                            0       999      $0.00"},
        {"minimal", minimal(),
         "  @newbie   \u00b7  rank unranked\n"
         "\n"
         "  today              0  $0.00\n"
         "  this week          0  $0.00\n"
         "  all time           0  $0.00\n"
         "  streak      0 days"},
        {"falling", falling(),
         "  @bo   \u00b7  rank 1 of 999   \u00b7  \u25bc 2 this week\n"
         "\n"
         "  today            200  $0.00  \u25bc 2K vs yesterday\n"
         "  this week       900K  $999,999.99  \u25bc 40% vs last\n"
         "  all time          5M  $-3.00\n"
         "  streak      3 days\n"
         "\n"
         "  by model                   today  all time      spend\n"
         "  qwen-2    \u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588        10        20     "
         " $2.00\n"
         "  copilot   \u2588                    0         5      $0.00\n"
         "  gpt4                           0        10      $1.00"},
    };
    // Each standing is checked twice, so a padding mistake caused by counting escape sequences as
    // visible width shows up in the second comparison even when the plain screen is right.
    for (const auto& c : cases) {
        EXPECT_EQ(plain().renderMe(c.me), c.screen) << c.name;
        // Colour only adds escape sequences: stripped, the coloured screen is the plain one.
        std::string stripped = coloured().renderMe(c.me);
        // Erases every occurrence of each known code. No code is a prefix of another, so the order
        // does not matter. A sequence that is not in this list would stay in the text and fail the
        // comparison, so a new colour in the renderer has to be added here too.
        for (const std::string& code : {B, R, G, O, GR, RD})
            for (size_t at; (at = stripped.find(code)) != std::string::npos;) stripped.erase(at, code.size());
        EXPECT_EQ(stripped, c.screen) << c.name;
    }
}

// Pins where each span opens and closes. Every span ends with its own reset, even where another
// grey one follows directly, as after "of 12,345". Bold covers the left padding of the token
// figures, while in the table the padding before a spend stays outside the grey span.
TEST(DashboardMe, GoldenRendersWithColour) {
    EXPECT_EQ(coloured().renderMe(full()),
              "  " + B + "@ada" + R + G + "   \u00b7  rank " + R + O + "3" + R + G + " of 12,345" + R + G +
                  "   \u00b7" + R + "  " + GR + "\u25b2 2 this week" + R + "\n\n" + "  today       " + B + "      2K" +
                  R + "  " + G + "$0.12" + R + "  " + GR + "\u25b2 500 vs yesterday" + R + "\n" + "  this week   " + B +
                  "    3.4M" + R + "  " + G + "$2.68" + R + "  " + GR + "\u25b2 12% vs last" + R + "\n" +
                  "  all time    " + B + "   1.25B" + R + "  " + G + "$1,234.50" + R + "\n" + "  streak      " + B +
                  "7 days" + R + "  " + G + "personal best" + R + "\n\n" + "  " + G +
                  "by model                   today  all time      spend" + R + "\n" +
                  "  claude    \u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588        2K     "
                  "1.25B      " +
                  G + "$1,234.50" + R + "\n" + "  gpt                            0       999      " + G + "$0.00" + R);
    // The rank number is orange when there is one; "unranked" stays grey like the label before it.
    EXPECT_TRUE(startsWith(coloured().renderMe(minimal()), "  " + B + "@newbie" + R + G + "   \u00b7  rank " + R + G +
                                                               "unranked" + R + "\n\n  today       " + B));
    const std::string falls = coloured().renderMe(falling());
    // Downward movements are red in all three places that show one: the header, the today row and
    // the week row. The reset is part of the searched text, so a span that runs on too far fails
    // as well.
    EXPECT_NE(falls.find(G + "   \u00b7" + R + "  " + RD + "\u25bc 2 this week" + R + "\n"), std::string::npos)
        << falls;
    EXPECT_NE(falls.find(RD + "\u25bc 2K vs yesterday" + R), std::string::npos) << falls;
    EXPECT_NE(falls.find(RD + "\u25bc 40% vs last" + R), std::string::npos) << falls;
}

TEST(DashboardMe, TrendValuesThatAreNotWholeNumbers) {
    // Not finite: no direction to show, so no suffix. Finite but beyond the
    // 64-bit range: the real magnitude, never a wrapped or clamped one.
    struct Case {
        const char* name;
        double vsYesterday;
        std::optional<double> weekVsLastPct;
        std::string todaySuffix, weekSuffix;
    } cases[] = {
        {"NaN", kNaN, kNaN, "", ""},
        {"+inf", kInf, kInf, "", ""},
        {"-inf", -kInf, -kInf, "", ""},
        {"-0.9 truncates to 0", -0.9, -0.99, "", ""},
        {"absent week", 1, std::nullopt, "  \u25b2 1 vs yesterday", ""},
        {"huge", 1e20, 1e20, "  \u25b2 100000000000.00B vs yesterday", "  \u25b2 100000000000000000000% vs last"},
        {"huge negative", -1e19, -9.3e18, "  \u25bc 10000000000.00B vs yesterday",
         "  \u25bc 9300000000000000000% vs last"},
    };
    // Each search text runs from one newline to the next, so a case with an empty suffix also
    // proves that nothing follows the spend. For 1e20 tokens the B form keeps growing, 1e20 / 1e9
    // = 100000000000.00B, while the percentage is written out digit by digit.
    for (const auto& c : cases) {
        MeResponse me = minimal();
        me.tokens.vsYesterday = c.vsYesterday;
        me.tokens.weekVsLastPct = c.weekVsLastPct;
        const std::string screen = plain().renderMe(me);
        EXPECT_NE(screen.find("\n  today              0  $0.00" + c.todaySuffix + "\n"), std::string::npos)
            << c.name << "\n"
            << screen;
        EXPECT_NE(screen.find("\n  this week          0  $0.00" + c.weekSuffix + "\n"), std::string::npos)
            << c.name << "\n"
            << screen;
    }
}

// One standing is changed step by step, so later checks inherit what earlier ones set: the hostile
// handle is still in place while the tables are checked.
TEST(DashboardMe, EdgesOfTheHeaderAndBars) {
    MeResponse me = minimal();
    // The smallest int64 has no positive counterpart in the same type, so a plain negation would
    // overflow. The expected magnitude, 9223372036854775808, is one more than int64 can hold.
    me.weekRank = MeResponse::WeekRankInfo{1, std::numeric_limits<int64_t>::min()};
    // The rank is printed without thousands separators, whereas the player total is grouped, its
    // minus sign kept in front: -1234 gives -1,234.
    me.rank = std::numeric_limits<int64_t>::max();
    me.totalPlayers = -1234;
    EXPECT_EQ(plain().renderMe(me).substr(0, plain().renderMe(me).find('\n')),
              "  @newbie   \u00b7  rank 9223372036854775807 of -1,234   \u00b7  \u25bc 9223372036854775808 this week");

    me.weekRank.reset();
    // The literal is split because a hex escape takes in every hex digit that follows, so "\x9b31"
    // would be read as one oversized character. The bytes c2 9b are the UTF-8 form of the single
    // control character U+009B.
    me.handle =
        "evil\x1b[2J\x07\xc2\x9b"
        "31m";  // control characters from the site are defused
    // A renderer without colour writes no escapes of its own, so one found here could come only
    // from the handle. Each control character becomes one replacement character, the two-byte one
    // included, and the printable rest of the sequence stays as harmless text.
    EXPECT_EQ(plain().renderMe(me).find('\x1b'), std::string::npos);
    EXPECT_NE(plain().renderMe(me).find("@evil\ufffd[2J\ufffd\ufffd31m"), std::string::npos) << plain().renderMe(me);

    // No family has any tokens today: no bars. A long family name widens the column.
    me.byModel = {{"a-very-long-model-name", 5, 0, 0}, {"claude-x", 7, std::nullopt, 0}};
    // With today at 0 for both, the order falls back to all-time tokens, 7 before 5, which puts
    // the long name second. The bar column keeps its 12 blanks so the figures stay under their
    // headings.
    const std::string screen = plain().renderMe(me);
    EXPECT_NE(screen.find("\n  by model                                 today  all time      spend\n"
                          "  claude                                       0         7      $0.00\n"
                          "  a-very-long-model-name                       0         5      $0.00"),
              std::string::npos)
        << screen;

    // Padding counts terminal columns: a wide name takes two per character.
    me.byModel = {{"\u901a\u4e49-2", 3, 0, 0}};
    // The name is 4 characters but 6 columns wide. The blanks are 2 to fill the 8-column name
    // field, 2 as a gap, 12 for the empty bar, 2 as a gap and 7 to right-align the 0 in 8 columns.
    EXPECT_NE(plain().renderMe(me).find("\n  \u901a\u4e49-2" + std::string(2 + 2 + 12 + 2 + 7, ' ') + "0         3"),
              std::string::npos)
        << plain().renderMe(me);

    // Infinite sums still give a bounded bar.
    me.byModel = {{"claude", 1, kInf, 0}, {"gpt-5", 1, 3, 0}};
    // Dividing infinity by infinity gives NaN and 3 by infinity gives 0, so neither ratio can be
    // used as it is. The infinite family must still get 12 blocks and the other the minimum of
    // one.
    const std::string bars = plain().renderMe(me);
    EXPECT_NE(bars.find("  claude    \u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588  "),
              std::string::npos)
        << bars;
    EXPECT_NE(bars.find("  gpt5      \u2588             "), std::string::npos) << bars;
}

// The states are built as copies of one another, each changing what its case is about, so a change
// to the first one carries over to all of them. The table then pairs them with a full, a bare or
// no standing, because the agent lines and the account lines are filled independently.
TEST(DashboardStatus, GoldenRenders) {
    AgentState running;
    running.pid = kLivePid;
    running.mode = "run";
    running.startedAt = secondsAgo(600);
    running.url = "https://corvane.example.com/";
    running.intervalSeconds = 300;
    // Ages are cut down to whole units: 90 seconds show as "1m ago", not 2m.
    running.lastSyncAt = secondsAgo(90);
    running.lastSyncOk = true;
    running.lastHeartbeatOk = true;

    // A looping agent whose pid the probe reports as dead, which makes it "stopped". Its push
    // failed but carries no reason text, so the screen shows FAILED without a reason line.
    AgentState gone = running;
    gone.pid = 999'999;
    gone.lastSyncAt = secondsAgo(7200);
    gone.lastSyncOk = false;
    gone.lastHeartbeatOk.reset();
    gone.lastPruneLoss = 3;
    gone.lastPruneAt = secondsAgo(30);

    AgentState oneShot = running;
    // The mode decides here, not the probe: the pid is still the live one, yet the agent is shown
    // as "idle" because a one-shot sync does not keep pushing.
    oneShot.mode = "sync";
    oneShot.intervalSeconds.reset();
    // The sync itself succeeded, but a failed heartbeat is enough for FAILED. With a reason text,
    // this is also what selects "heartbeat failed:" over "upload failed:".
    oneShot.lastHeartbeatOk = false;
    oneShot.lastPruneLoss = 1;
    oneShot.lastPruneAt = secondsAgo(120);

    AgentState watching = running;
    watching.mode = "watch";
    // Without an interval there is no cadence to print, so the line says "pushes on demand". With
    // no last sync the push line is a bare "never", without the note on what is sent.
    watching.intervalSeconds.reset();
    watching.lastSyncAt.reset();

    AgentState noPid = running;
    noPid.pid = 0;
    noPid.lastPruneLoss = 0;  // no warning for 0 ...
    noPid.lastPruneAt = secondsAgo(5);
    AgentState lossWithoutDate = running;
    lossWithoutDate.lastPruneLoss = 4;  // ... nor without a date

    // Why the last push failed and what waits, under the last push.
    AgentState uploadFailed = gone;
    // Drops the loss inherited from the copied state, so the warning line goes away and the golden
    // shows just the reason and queue lines.
    uploadFailed.lastPruneLoss.reset();
    uploadFailed.lastFailure = "could not reach 127.0.0.1:9: Could not connect to the server.";
    uploadFailed.queuedSubmissions = 2;
    AgentState heartbeatFailed = oneShot;
    heartbeatFailed.lastPruneLoss.reset();
    heartbeatFailed.lastFailure = "the site said \x1b[2Jno";  // local file, still made safe
    heartbeatFailed.queuedSubmissions = 1;
    // A reason without a failure is not shown; an empty queue neither.
    AgentState queuedForAnotherSite = running;
    queuedForAnotherSite.lastFailure = "left over";
    queuedForAnotherSite.queuedSubmissions = 3;
    AgentState nothingQueued = running;
    nothingQueued.queuedSubmissions = 0;

    MeResponse me = full();
    // Signed in but without models or a visibility: the linked line falls back to "claude" and the
    // visibility to "private". A dash on these lines means that there is no standing at all.
    MeResponse bare = minimal();

    struct Case {
        const char* name;
        std::optional<AgentState> state;
        std::optional<MeResponse> me;
        std::string screen;
    } cases[] = {
        {"nothing", std::nullopt, std::nullopt,
         "  agent       never run\n"
         "  linked      \u2014\n"
         "  last push   never\n"
         "  visibility  \u2014"},
        {"running, signed in", running, me,
         "  agent       running   pid 4242, pushes every 5m\n"
         "  linked      claude \u00b7 gpt\n"
         "  last push   1m ago  \u00b7  counts only, no prompt data\n"
         "  visibility  public   \u00b7  crew: night-owls"},
        {"process gone, failed push, dropped entries", gone, bare,
         "  agent       stopped   last pid 999999 is no longer running\n"
         "  linked      claude\n"
         "  last push   2h ago  \u00b7  FAILED  \u00b7  counts only, no prompt data\n"
         "  visibility  private\n"
         "  warning     3 queued submissions dropped 30s ago \u2014 that data was never uploaded"},
        {"one-shot sync", oneShot, std::nullopt,
         "  agent       idle      last run was a one-shot sync\n"
         "  linked      \u2014\n"
         "  last push   1m ago  \u00b7  FAILED  \u00b7  counts only, no prompt data\n"
         "  visibility  \u2014\n"
         "  warning     1 queued submission dropped 2m ago \u2014 that data was never uploaded"},
        {"watching, no interval yet", watching, std::nullopt,
         "  agent       running   pid 4242, pushes on demand\n"
         "  linked      \u2014\n"
         "  last push   never\n"
         "  visibility  \u2014"},
        {"pid 0", noPid, std::nullopt,
         "  agent       stopped   last pid 0 is no longer running\n"
         "  linked      \u2014\n"
         "  last push   1m ago  \u00b7  counts only, no prompt data\n"
         "  visibility  \u2014"},
        {"loss without a date", lossWithoutDate, std::nullopt,
         "  agent       running   pid 4242, pushes every 5m\n"
         "  linked      \u2014\n"
         "  last push   1m ago  \u00b7  counts only, no prompt data\n"
         "  visibility  \u2014"},
        {"upload failed, two queued", uploadFailed, bare,
         "  agent       stopped   last pid 999999 is no longer running\n"
         "  linked      claude\n"
         "  last push   2h ago  \u00b7  FAILED  \u00b7  counts only, no prompt data\n"
         "  reason      upload failed: could not reach 127.0.0.1:9: Could not connect to the server.\n"
         "  queued      2 submissions wait for the next push\n"
         "  visibility  private"},
        {"heartbeat failed, one queued", heartbeatFailed, std::nullopt,
         "  agent       idle      last run was a one-shot sync\n"
         "  linked      \u2014\n"
         "  last push   1m ago  \u00b7  FAILED  \u00b7  counts only, no prompt data\n"
         "  reason      heartbeat failed: the site said \ufffd[2Jno\n"
         "  queued      1 submission waits for the next push\n"
         "  visibility  \u2014"},
        {"pushed, three queued for another site", queuedForAnotherSite, std::nullopt,
         "  agent       running   pid 4242, pushes every 5m\n"
         "  linked      \u2014\n"
         "  last push   1m ago  \u00b7  counts only, no prompt data\n"
         "  queued      3 submissions wait for the next push\n"
         "  visibility  \u2014"},
        {"nothing queued", nothingQueued, std::nullopt,
         "  agent       running   pid 4242, pushes every 5m\n"
         "  linked      \u2014\n"
         "  last push   1m ago  \u00b7  counts only, no prompt data\n"
         "  visibility  \u2014"},
    };
    // The second check matters most for the failure text that contains an escape character: it
    // must be replaced even though it comes from the state and not from the site.
    for (const auto& c : cases) {
        EXPECT_EQ(plain().renderStatus(c.state, c.me, kNow), c.screen) << c.name;
        EXPECT_EQ(plain().renderStatus(c.state, c.me, kNow).find('\x1b'), std::string::npos) << c.name;
    }

    EXPECT_TRUE(startsWith(coloured().renderStatus(std::nullopt, std::nullopt, kNow),
                           "  agent       " + G + "never run" + R + "\n"));
    EXPECT_TRUE(startsWith(coloured().renderStatus(running, std::nullopt, kNow),
                           "  agent       " + GR + "running" + R + "   pid 4242, pushes every 5m\n"));
    const std::string stopped = coloured().renderStatus(gone, std::nullopt, kNow);
    EXPECT_TRUE(startsWith(stopped, "  agent       " + RD + "stopped" + R + "   last pid 999999")) << stopped;
    EXPECT_NE(stopped.find("2h ago  \u00b7  " + RD + "FAILED" + R + "  \u00b7  counts only"), std::string::npos);
}

// Pins which source wins for the agent line. A live looping process comes first, then a running
// service, then what the state alone says.
TEST(DashboardStatus, TheServiceManagerAndTheAccountProblemAddToTheStateFile) {
    AgentState running;
    running.pid = kLivePid;
    running.mode = "run";
    running.intervalSeconds = 60;
    AgentState oneShot = running;
    oneShot.mode = "sync";
    oneShot.intervalSeconds.reset();
    AgentState gone = running;
    gone.pid = 999'999;

    using Extras = Dashboard::StatusExtras;
    // The interval differs from the 60 seconds in the state, so the expected text shows which one
    // was used: 5m comes from the service, 1m from the process's own record.
    const Extras service{.serviceRunning = true, .serviceInterval = 300};
    const struct {
        const char* name;
        std::optional<AgentState> state;
        Extras extras;
        std::string agent;
    } cases[] = {
        // A one-shot sync overwrote the record of the service's `run`.
        {"one-shot sync while the service runs", oneShot, service,
         "running   as the background service, pushes every 5m"},
        {"the service between two processes", gone, service, "running   as the background service, pushes every 5m"},
        {"the service, no state yet, no definition", std::nullopt, Extras{.serviceRunning = true},
         "running   as the background service"},
        // A live looping process says more than the manager.
        {"a live run beside the service", running, service, "running   pid 4242, pushes every 1m"},
        {"one-shot sync, no service", oneShot, Extras{.serviceInterval = 300},
         "idle      last run was a one-shot sync"},
        {"stopped, no service", gone, Extras{}, "stopped   last pid 999999 is no longer running"},
    };
    // Compares the whole first line, not a prefix, so a pid or cadence left over from the state
    // would be noticed.
    for (const auto& c : cases) {
        const std::string screen = plain().renderStatus(c.state, std::nullopt, kNow, c.extras);
        EXPECT_EQ(screen.substr(0, screen.find('\n')), "  agent       " + c.agent) << c.name;
    }
    EXPECT_TRUE(startsWith(coloured().renderStatus(oneShot, std::nullopt, kNow, service),
                           "  agent       " + GR + "running" + R + "   as the background service, pushes every 5m\n"));

    // Why the account lines are empty follows the dash; with a standing there is nothing to explain.
    const Extras problem{.accountProblem = "site unreachable (no answer within 5s)"};
    EXPECT_EQ(plain().renderStatus(std::nullopt, std::nullopt, kNow, problem),
              "  agent       never run\n"
              "  linked      \u2014  site unreachable (no answer within 5s)\n"
              "  last push   never\n"
              "  visibility  \u2014");
    // Comparing two renders instead of a golden shows that the problem text has no influence
    // anywhere on the screen once a standing is given.
    EXPECT_EQ(plain().renderStatus(std::nullopt, minimal(), kNow, problem),
              plain().renderStatus(std::nullopt, minimal(), kNow));
}

// Runs the odd values of the cadence test through the status screen. The newline after the
// searched text makes sure that the cadence ends the line; 0.4 rounds to 0 and -30 is raised to 0.
TEST(DashboardStatus, IntervalsThatAreNotWholeSeconds) {
    AgentState state;
    state.pid = kLivePid;
    state.mode = "run";
    for (const auto& [interval, shown] : std::vector<std::pair<double, std::string>>{
             {kNaN, "every 0s"}, {kInf, "every 9223372036854775807s"}, {-30, "every 0s"}, {0.4, "every 0s"}}) {
        state.intervalSeconds = interval;
        EXPECT_NE(plain().renderStatus(state, std::nullopt, kNow).find("pushes " + shown + "\n"), std::string::npos)
            << interval;
    }
}

// The probe records its calls, so the test can see not just the outcome but whether it was asked
// at all. POSIX calls such as kill treat 0 and -1 as groups of processes, so an answer for them
// would say nothing about one agent.
TEST(DashboardStatus, ThePidOfAStateIsProbedOnlyWhenItCouldBeAProcess) {
    std::vector<std::pair<int32_t, SystemTime>> probed;
    const Dashboard dashboard(false, [&](int32_t pid, SystemTime startedAt) {
        probed.emplace_back(pid, startedAt);
        return false;
    });
    AgentState state;
    state.mode = "run";
    state.startedAt = secondsAgo(600);
    for (int32_t pid : {-1, 0, 7}) {
        state.pid = pid;
        dashboard.renderStatus(state, std::nullopt, kNow);
    }
    // Exactly one call is expected, for pid 7, with the recorded start time passed on unchanged.
    // Comparing the whole list also catches a second probe during the same render.
    EXPECT_EQ(probed, (std::vector<std::pair<int32_t, SystemTime>>{{7, secondsAgo(600)}}));

    // The real probe: this process, alive since before a state written now.
    state.pid = static_cast<int32_t>(::getpid());
    state.startedAt = std::chrono::system_clock::now();
    EXPECT_NE(Dashboard(false).renderStatus(state, std::nullopt, kNow).find("running"), std::string::npos);
}

// The watch screen is the header, an empty line and then the same text as renderMe, so the goldens
// for the standing cover it too.
TEST(DashboardWatch, HeaderHasNoColourAndPrecedesTheStanding) {
    EXPECT_EQ(plain().renderWatch("cv", full(), secondsAgo(5), kNow),
              "cv watch   synced 5s ago\n\n" + plain().renderMe(full()));
    const std::string screen = coloured().renderWatch("corvane", minimal(), kNow, kNow);
    EXPECT_EQ(screen.substr(0, screen.find('\n')), "corvane watch   synced 0s ago");
    // Skips two characters, the newline that ends the header and the one that forms the empty
    // line, to reach the standing.
    EXPECT_EQ(screen.substr(screen.find('\n') + 2), coloured().renderMe(minimal()));
}

TEST(Dashboard, ColourDefaultsToWhetherStandardOutputIsATerminal) {
    // Asks the same question as the default does, so the check holds both in a terminal and with
    // redirected output. An explicit choice overrides it either way.
    EXPECT_EQ(Dashboard().color(), ::isatty(STDOUT_FILENO) == 1);
    EXPECT_TRUE(Dashboard(true).color());
    EXPECT_FALSE(Dashboard(false).color());
}

// The name is trimmed, cut after its last slash and lowercased before the rules apply. Some rules
// look at the start: "chatgpt-4o-latest" contains "gpt-4" but is plain gpt, not gpt4. Others match
// inside the name, as with "my-copilot". A name that no rule covers becomes its own family, with
// control characters replaced.
TEST(Dashboard, Family) {
    struct Case {
        const char* model;
        const char* family;
    } cases[] = {
        {"Anthropic/Claude-Opus-4", "claude"},
        {"  claude-sonnet-4-5\t", "claude"},
        {"o3-mini", "gpt"},
        {"o1", "gpt"},
        {"o4-mini-high", "gpt"},
        {"chatgpt-4o-latest", "gpt"},
        {"gpt-3.5-turbo", "gpt"},
        {"gpt5", "gpt5"},
        {"GPT-5-codex", "gpt5"},
        {"gpt5.1", "gpt5"},
        {"gpt-4o", "gpt4"},
        {"gpt4-turbo", "gpt4"},
        {"openai/gpt-4.1", "gpt4"},
        {"gemini-2.5-pro", "gemini"},
        {"x-ai/grok-4", "grok"},
        {"meta-llama/Llama-3-70b", "llama"},
        {"meta-llama-3", "llama"},
        {"github-copilot-x", "copilot"},
        {"my-copilot", "copilot"},
        {"deepseek-coder", "deepseek"},
        {"codestral-latest", "mistral"},
        {"Mixtral-8x7b", "mistral"},
        {"qwen-2", "qwen-2"},
        {"a/b/Qwen-2 ", "qwen-2"},
        {"", ""},
        {" \t ", ""},
        {"providers/", ""},
        {"UNKNOWN", "unknown"},
        {"\u00c9CLAIR-1", "\u00e9clair-1"},  // lower case beyond ASCII
        {"bad\x1bname", "bad\ufffdname"},
    };
    for (const auto& c : cases) EXPECT_EQ(Dashboard::family(c.model), c.family) << c.model;
}

// Today's sum decides first: gpt4 with 9 leads although it has just 50 tokens. qwen-2 and claude
// tie at 5, so their all-time tokens decide, 900 before 100 + 300 = 400.
TEST(Dashboard, GroupedSumsPerFamilyAndSortsByTodayThenTokens) {
    const std::vector<MeResponse::ModelShare> byModel = {
        {"claude-opus-4", 100, 5, 1.5},
        {"gpt-4o", 50, 9, 0.5},
        {"claude-sonnet-4", 300, std::nullopt, 2},  // absent today counts as 0
        {"qwen-2", 900, 5, 0},
        {"o3", 10, 0, 0.25},
    };
    // The fields are in another order than in the input: a ModelShare lists tokens before today, a
    // FamilyShare today before tokens. Swapping them would still compile, as both are numbers.
    const std::vector<Dashboard::FamilyShare> expected = {
        {"gpt4", 9, 50, 0.5},
        {"qwen-2", 5, 900, 0},
        {"claude", 5, 400, 3.5},
        {"gpt", 0, 10, 0.25},
    };
    EXPECT_EQ(Dashboard::grouped(byModel), expected);
    EXPECT_TRUE(Dashboard::grouped({}).empty());
}

}  // namespace
}  // namespace corvane
