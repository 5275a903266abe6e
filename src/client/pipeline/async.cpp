// The asyncio client's pipeline: each call runs as a call of its own (its
// retries, redirections, cancellation and at-most-once rule are a single
// call's), the calls for one node leave together on one of its connections,
// and the caller hears every outcome at once, when the last one is in.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "client/asyncio/async_client.hpp"
#include "client/pipeline/batch.hpp"
#include "logging/log.hpp"
#include "logging/messages.hpp"

namespace velk {
namespace {

// The outcomes of one execute, filled in as they come.
struct PipelineOutcomes {
    PipelineOutcomes(std::unique_ptr<AsyncCall> caller, std::size_t size)
        : caller(std::move(caller)), outcomes(size), pending(size) {}

    const std::unique_ptr<AsyncCall> caller;
    std::vector<PipelineOutcome> outcomes;
    std::size_t pending;
};

// One call's place among them.
class PipelineSlot final : public AsyncCall {
public:
    PipelineSlot(std::shared_ptr<PipelineOutcomes> whole, std::size_t index) noexcept
        : whole_(std::move(whole)), index_(index) {}

    // Cancelling the caller abandons every call of the pipeline.
    bool abandoned() const noexcept override { return whole_->caller->abandoned(); }
    void succeed(std::vector<std::int64_t> values) noexcept override {
        whole_->outcomes[index_].values = std::move(values);
        settled();
    }
    void succeed(ReplyPtr reply) noexcept override {
        whole_->outcomes[index_].reply = std::move(reply);
        settled();
    }
    void fail(const CommandFailure& failure) noexcept override {
        whole_->outcomes[index_].failure = failure;
        settled();
    }
    // Not an EVALSHA's outcomes.
    void succeed(std::string) noexcept override {}
    void succeed(std::vector<PipelineOutcome>) noexcept override {}

private:
    void settled() noexcept {
        if (--whole_->pending == 0) {
            whole_->caller->succeed(std::move(whole_->outcomes));
        }
    }

    const std::shared_ptr<PipelineOutcomes> whole_;
    const std::size_t index_;
};

}  // namespace

void AsyncClient::run_pipeline(const PipelineBatch& batch, std::unique_ptr<AsyncCall> call) {
    if (closing_) {
        call->fail(ClientClosed(msg::kShuttingDown));
        return;
    }
    if (batch.empty()) {
        call->succeed(std::vector<PipelineOutcome>());
        return;
    }
    log::debug(msg::kPipelineExecuting, batch.size());
    auto whole = std::make_shared<PipelineOutcomes>(std::move(call), batch.size());
    std::vector<std::unique_ptr<AsyncJob>> jobs;
    jobs.reserve(batch.size());
    for (std::size_t i = 0; i < batch.size(); ++i) {
        const PipelineBatch::Call& queued = batch.call(i);
        auto job = std::make_unique<AsyncJob>();
        job->kind = AsyncJob::Kind::eval_sha;
        job->raw = queued.raw;
        job->command = batch.command(i);
        job->slot = queued.slot;
        job->pipelined = true;
        if (queued.script != PipelineBatch::kNoScript) {
            job->script = batch.script(queued.script);
            job->may_reload = true;
        }
        job->call = std::make_unique<PipelineSlot>(whole, i);
        jobs.push_back(std::move(job));
    }
    submit_together(std::move(jobs));
}

}  // namespace velk
