#include "module/pipeline.hpp"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "client/pipeline/batch.hpp"
#include "logging/messages.hpp"
#include "module/client.hpp"

namespace velk_py {
namespace {

constexpr char kPipelineDoc[] =
    "Calls queued to run together in one round trip: client.pipeline(), then eval_sha and\n"
    "eval_script (each returns the pipeline), then execute().";
constexpr char kPipelineMethodDoc[] = "Create a pipeline bound to this client.";
constexpr char kQueueEvalShaDoc[] =
    "Queue an eval_sha call; arguments are checked now, as for RedisClient.eval_sha. Returns the pipeline.";
constexpr char kQueueEvalScriptDoc[] =
    "Queue an eval_script call; arguments are checked now, as for RedisClient.eval_script. Returns the\n"
    "pipeline.";
constexpr char kExecuteDoc[] =
    "Run every queued call in one round trip and return a list with one entry per call, in order: its\n"
    "result, or the VelkError instance the call alone would have raised (returned, not raised). Each\n"
    "call runs at most once. The pipeline is emptied and can be used again.";

using Keys = std::vector<std::string>;

class Pipeline {
public:
    Pipeline(py::object owner, Client& client) : owner(std::move(owner)), client(&client), batch(client.cluster) {}

    py::object owner;  // the client, alive as long as the pipeline
    Client* client;
    velk::PipelineBatch batch;
};

PerInterpreter<BoundClass> g_pipeline_class;

Pipeline& pipeline_of(py::handle self) {
    void* value = bound_value(g_pipeline_class.get(), self, velk::msg::kPipelineNotMade);
    if (value == nullptr) {
        throw py::type_error(velk::msg::kPipelineNotMade);
    }
    return *static_cast<Pipeline*>(value);
}

py::object queue_eval_sha(py::object self, const Text& sha, const Keys& keys, ArgList args, bool raw) {
    Pipeline& pipe = pipeline_of(self);
    if (!raw) {
        const Int64List ints = integer_args(args.object);
        pipe.batch.add_eval_sha(sha.view(), keys, ints.values, false);
    } else {
        const RawArgs texts(args.object);
        pipe.batch.add_eval_sha(sha.view(), keys, texts.views(), true);
    }
    return self;
}

py::object queue_eval_script(py::object self, const Text& script_sha, const Text& script_content, const Keys& keys,
                             ArgList args, const Text& key_prefix, bool raw) {
    Pipeline& pipe = pipeline_of(self);
    if (!raw) {
        const Int64List ints = integer_args(args.object);
        pipe.batch.add_eval_script(script_sha.view(), script_content.view(), keys, ints.values, key_prefix.view(),
                                   false);
    } else {
        const RawArgs texts(args.object);
        pipe.batch.add_eval_script(script_sha.view(), script_content.view(), keys, texts.views(),
                                   key_prefix.view(), true);
    }
    return self;
}

py::list execute(py::handle self) {
    Pipeline& pipe = pipeline_of(self);
    // Emptied before anything is sent: whatever happens next, the calls are
    // this execute()'s, and calls queued meanwhile (from another thread while
    // this one waits) belong to the next.
    velk::PipelineBatch batch(pipe.client->cluster);
    std::swap(batch, pipe.batch);
    Client& client = *pipe.client;
    std::vector<velk::PipelineOutcome> outcomes =
        run(client.release_gil, [&] { return client->run_pipeline(batch); });
    return outcome_list(outcomes);
}

}  // namespace

py::list outcome_list(std::vector<velk::PipelineOutcome>& outcomes) {
    py::list result(outcomes.size());
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        velk::PipelineOutcome& outcome = outcomes[i];
        py::object item;
        if (outcome.failure) {
            const velk::CommandFailure& failure = *outcome.failure;
            item = py::reinterpret_steal<py::object>(
                new_failure(failure_class(failure.kind()), failure.what(), failure.server_may_have_run()));
            if (!item) {
                throw py::error_already_set();
            }
        } else if (outcome.reply) {
            item = python_result(outcome.reply);
        } else {
            item = int_list(outcome.values);
        }
        PyList_SET_ITEM(result.ptr(), static_cast<Py_ssize_t>(i), item.release().ptr());
    }
    return result;
}

void add_pipeline(py::module_& module, py::object client_class) {
    auto cls = py::class_<Pipeline>(module, "Pipeline", kPipelineDoc);
    cls.def("eval_sha", &queue_eval_sha, py::arg("sha"), py::arg("keys"), py::arg("args"), py::pos_only(),
            py::kw_only(), py::arg("raw") = false, kQueueEvalShaDoc)
        .def("eval_script", &queue_eval_script, py::arg("script_sha"), py::arg("script_content"), py::arg("keys"),
             py::arg("args"), py::arg("key_prefix") = "", py::kw_only(), py::arg("raw") = false,
             kQueueEvalScriptDoc)
        .def("execute", &execute, kExecuteDoc)
        .def("__len__", [](py::handle self) { return pipeline_of(self).batch.size(); });
    g_pipeline_class.set(std::make_unique<BoundClass>(BoundClass{cls, py::detail::get_type_info(typeid(Pipeline))}));
    client_class.attr("pipeline") = py::cpp_function(
        [](py::object self) {
            Client* client = static_cast<Client*>(
                bound_value(g_client_class.get(), self, velk::msg::kNotInitialised));
            if (client == nullptr) {
                throw py::type_error(velk::msg::kNotInitialised);
            }
            return py::cast(Pipeline(self, *client));
        },
        py::name("pipeline"), py::is_method(client_class), py::sibling(py::getattr(client_class, "pipeline", py::none())),
        kPipelineMethodDoc);
}

}  // namespace velk_py
