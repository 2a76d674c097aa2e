// The model commands: status, download, load and unload. The two slow jobs
// run elsewhere and report through events, so their commands reply at once.
#include "commands/model_commands.h"

#include <system_error>

#include "commands/command_bodies.h"
#include "commands/events.h"
#include "core/json_text.h"
#include "core/log.h"

namespace murenta {

// The two flags are worked out separately: installed from the disk, loaded from the id the caller
// passes, so nothing here makes loaded imply installed.
std::string model_info_json(App& app, const ModelSpec& row, const std::optional<std::string>& loaded_id) {
    auto dir = app.data_dir();
    // A data folder that cannot be found reads as not installed, so the status reply still comes
    // out whole.
    const bool installed = dir && is_model_installed(*dir, row.id);
    std::string out = R"({"id":)";
    append_json_string(out, row.id);
    out += R"(,"name":)";
    append_json_string(out, row.name);
    out += R"(,"sizeLabel":)";
    append_json_string(out, row.size_label);
    out += installed ? R"(,"installed":true)" : R"(,"installed":false)";
    out += loaded_id && *loaded_id == row.id ? R"(,"loaded":true})" : R"(,"loaded":false})";
    return out;
}

// The caller passes one copy of the loaded id, so "loadedModel" and the "loaded" flags of the rows
// agree even if the engine changes meanwhile.
std::string stt_status_json(App& app, const std::optional<std::string>& loaded_id) {
    std::string out = R"({"loadedModel":)";
    out += loaded_id ? json_string(*loaded_id) : "null";
    out += R"(,"models":[)";
    for (std::size_t i = 0; i < MODEL_CATALOG.size(); ++i) {
        if (i > 0) out.push_back(',');
        out += model_info_json(app, MODEL_CATALOG[i], loaded_id);
    }
    out += "]}";
    return out;
}

void load_model_task(const std::filesystem::path& path, const std::string& model_id,
                     const std::shared_ptr<Guarded<SttEngine>>& engine, App& app) {
    auto access = engine->lock();
    if (auto loaded = access->load(path, model_id); loaded) {
        log_line("modelo " + model_id + " carregado");
        app.events().emit("stt-status-changed", std::string(no_payload_json));
    } else {
        log_line("falha ao carregar modelo " + model_id + ": " + loaded.error());
        app.events().emit("model-loading-error", model_id_json(model_id));
    }
}

namespace commands {

Reply get_stt_status(const Call& call) {
    auto engine = call.state<SttEngine>("engine");
    if (!engine) return fail(engine.error());
    // The lock lasts for this statement alone. The id is copied out, so the JSON and its disk
    // checks are done without holding up the engine.
    const std::optional<std::string> loaded_id = (*engine)->lock()->model_id();
    return stt_status_json(call.app, loaded_id);
}

Reply unload_model(const Call& call) {
    auto engine = call.state<SttEngine>("engine");
    if (!engine) return fail(engine.error());
    (*engine)->lock()->unload();
    return json_null();
}

// What can be checked at once fails in the reply; a failure of the load itself arrives later as
// "model-loading-error". A null reply therefore means queued, not loaded.
Reply load_model(const Call& call, std::string model_id) {
    auto engine = call.state<SttEngine>("engine");
    if (!engine) return fail(engine.error());
    auto dir = call.app.data_dir();
    if (!dir) return fail(dir.error());
    auto path = model_path(*dir, model_id);
    if (!path) return fail(path.error());
    std::error_code error;
    // The link itself is examined, not its target, so a dangling link passes here and is left to
    // the load. A path that cannot be examined counts as absent.
    if (!std::filesystem::exists(std::filesystem::symlink_status(*path, error))) {
        return fail("modelo não está instalado: " + model_id);
    }
    // Emitted before the job is posted, so that "model-loading" goes out ahead of the event that
    // ends the load.
    call.app.events().emit("model-loading", model_id_json(model_id));
    // In line with the unloads and status reads asked before and after it.
    call.app.engine_commands().post([path = *path, model_id, engine = *engine, &app = call.app] {
        // The job owns its path, id and engine handle because the call may be over when it runs.
        // app is a reference and must outlive the queue.
        load_model_task(path, model_id, engine, app);
    });
    return json_null();
}

Reply download_model(const Call& call, std::string model_id) {
    call.app.start_model_download(std::move(model_id));
    return json_null();
}

}  // namespace commands
}  // namespace murenta
