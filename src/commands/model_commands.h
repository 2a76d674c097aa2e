// The model commands' records and the load job.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/app.h"
#include "stt/engine.h"
#include "stt/models.h"

namespace murenta {

// {"id":…,"name":…,"sizeLabel":…,"installed":…,"loaded":…}
std::string model_info_json(App& app, const ModelSpec& row, const std::optional<std::string>& loaded_id);

// {"loadedModel":…|null,"models":[…]} in catalogue order.
std::string stt_status_json(App& app, const std::optional<std::string>& loaded_id);

// A blocking-pool thread. Loads path into the engine under its mutex (held
// through the events too), then logs and emits "stt-status-changed", or
// "model-loading-error" with the id; the model loaded before stays on failure.
void load_model_task(const std::filesystem::path& path, const std::string& model_id,
                     const std::shared_ptr<Guarded<SttEngine>>& engine, App& app);

}  // namespace murenta
