// Fuzz target: the input is the content of the agent state file. Loading
// never throws; a loaded state is written back and loads again unchanged
// (a non-finite interval cannot be written and is refused with an Error).
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "core/platform/files.hpp"
#include "core/state/agent_state.hpp"
#include "core/state/startup_pacing.hpp"
#include "fuzz_support.hpp"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const AgentStateStore store(files::join(fuzz::scratchFolder(), "state"), "/nonexistent");
    static const bool made = (files::createDirectories(files::join(fuzz::scratchFolder(), "state")), true);
    (void)made;
    fuzz::writeFile(store.file(), fuzz::bytes(data, size));

    const auto state = store.load();
    if (!state) return 0;

    // What `run` does with it on start.
    const auto settled = StartupPacing::settle(state->startedAt, state->rapidStarts, state->startedAt);
    fuzz::check(settled.delay >= 5 && settled.delay <= 300, "start-up delays lie in 5...300 s");

    try {
        store.save(*state);
    } catch (const Error&) {
        fuzz::check(state->intervalSeconds && !std::isfinite(*state->intervalSeconds),
                    "only a non-finite interval cannot be written");
        return 0;
    }
    fuzz::check(store.load() == state, "a state is written and loads back unchanged");
    return 0;
}
