// The model commands with generated model files.
#include <gtest/gtest.h>

#include <fstream>

#include "commands/command_fixture.h"
#include "scripted_model.h"
#include "stt/engine.h"
#include "support/patience.h"

namespace murenta {
namespace {

namespace fs = std::filesystem;

// Drives the model status, load, unload and download commands against files the tests put in the
// fixture's models folder. A load checks the id and the file's presence before it replies. Reading
// the file happens afterwards on a pool thread and reports by event, so the tests wait for a
// number of events before comparing them, and keep capturing output during the wait. This constant
// is the exact status with nothing installed or loaded. Its pieces with model names need the j
// delimiter, because a parenthesis followed by a quote would end a plain raw string.
const char* const no_model_loaded =
    R"({"loadedModel":null,"models":[)"
    R"j({"id":"base-q5_1","name":"Whisper Base Q5 (rápido)","sizeLabel":"~57 MB · recomendado","installed":false,)j"
    R"j("loaded":false},{"id":"small-q5_1","name":"Whisper Small Q5 (preciso)","sizeLabel":"~181 MB · mais lento",)j"
    R"j("installed":false,"loaded":false}]})j";

TEST(ModelCommands, StatusListsTheCatalogueInOrder) {
    testing::CommandFixture fixture;
    EXPECT_EQ(fixture.call("get_stt_status"), no_model_loaded);
    fs::create_directories(fixture.data_dir() / "models");
    // A single byte is enough to count as installed: the status does not judge the contents.
    std::ofstream(fixture.data_dir() / "models" / "ggml-small-q5_1.bin") << "x";
    const std::string status = fixture.call("get_stt_status");
    EXPECT_NE(status.find(R"j("sizeLabel":"~181 MB · mais lento","installed":true,"loaded":false)j"),
              std::string::npos)
        << status;
    // Unloading with nothing loaded succeeds.
    EXPECT_EQ(fixture.call("unload_model"), "null");
}

TEST(ModelCommands, LoadRefusesUnknownAndMissingModelsWithoutEvents) {
    testing::CommandFixture fixture;
    // An id outside the catalogue and a known model without a file get different messages.
    EXPECT_EQ(fixture.call("load_model", R"({"modelId":"tiny"})"), "error: modelo desconhecido: tiny");
    EXPECT_EQ(fixture.call("load_model", R"({"modelId":"base-q5_1"})"),
              "error: modelo não está instalado: base-q5_1");
    // Both refusals come before model-loading is sent, so a listener never sees a load begin that
    // cannot end.
    EXPECT_TRUE(fixture.events().empty());
}

TEST(ModelCommands, ADamagedFileIsReportedAfterTheReply) {
    testing::CommandFixture fixture;
    fs::create_directories(fixture.data_dir() / "models");
    std::ofstream(fixture.data_dir() / "models" / "ggml-base-q5_1.bin") << "not a model";
    ::testing::internal::CaptureStdout();
    // The file is there, so the command accepts. The damage is found only once the pool thread
    // reads it.
    EXPECT_EQ(fixture.call("load_model", R"({"modelId":"base-q5_1"})"), "null");
    // Waits for both the start and the error event. Ending the capture earlier could miss the log
    // line checked below.
    testing::eventually([&] { return fixture.events().size() >= 2; }, std::chrono::seconds(20));
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(fixture.events(), (std::vector<std::string>{R"(model-loading {"modelId":"base-q5_1"})",
                                                          R"(model-loading-error {"modelId":"base-q5_1"})"}));
    // Only the start of the message is compared, as the reason follows the colon.
    EXPECT_NE(out.find("[murenta] falha ao carregar modelo base-q5_1: "), std::string::npos) << out;
    EXPECT_EQ(fixture.call("get_stt_status").rfind(R"({"loadedModel":null,)", 0), 0u);
}

}  // namespace
}  // namespace murenta

namespace murenta {
namespace {

TEST(DownloadModel, RepliesAtOnceAndReportsFailuresByEvent) {
    testing::CommandFixture fixture;
    ::testing::internal::CaptureStdout();
    // Unlike load_model, an unknown id is not refused in the reply. It comes back as the reason in
    // the error event below.
    EXPECT_EQ(fixture.call("download_model", R"({"modelId":"tiny"})"), "null");
    testing::eventually([&] { return !fixture.events().empty(); }, std::chrono::seconds(20));
    (void)::testing::internal::GetCapturedStdout();
    EXPECT_EQ(fixture.events(),
              std::vector<std::string>{R"(model-download-error {"reason":"falha ao baixar modelo: modelo desconhecido: tiny"})"});
}

}  // namespace
}  // namespace murenta


namespace murenta {
namespace {

// Waits (a pool thread loads) until `count` events have been sent.
void wait_for_events(testing::CommandFixture& fixture, std::size_t count) {
    // The count is the total since the fixture was made, not the number of new events. Two loads
    // of two events each therefore wait for 2 and then for 4.
    testing::eventually([&] { return fixture.events().size() >= count; }, std::chrono::seconds(30));
}

TEST(ModelCommands, LoadsAReadableModelAndKeepsItWhenTheNextLoadFails) {
    testing::CommandFixture fixture;
    const fs::path models = fixture.data_dir() / "models";
    fs::create_directories(models);
    tools::ScriptedModel model;
    model.dims = tools::test_dims();
    model.default_text = tools::split_script(" olá");
    // An empty string means the file was written. The same model is written whole under one name
    // and cut short under the other, so only the cut can make the second load fail.
    ASSERT_EQ(tools::write_scripted_model(model, tools::FileCut::none, models / "ggml-base-q5_1.bin"), "");
    ASSERT_EQ(tools::write_scripted_model(model, tools::FileCut::truncated, models / "ggml-small-q5_1.bin"), "");

    ::testing::internal::CaptureStdout();
    EXPECT_EQ(fixture.call("load_model", R"({"modelId":"base-q5_1"})"), "null");
    // The first load must be over before the second begins, or the order of the four events would
    // not be fixed.
    wait_for_events(fixture, 2);
    EXPECT_EQ(fixture.call("load_model", R"({"modelId":"small-q5_1"})"), "null");
    wait_for_events(fixture, 4);
    // A log line may follow the last event, so the pool has to be idle before the capture ends.
    fixture.app().workers().wait_idle();
    const std::string out = ::testing::internal::GetCapturedStdout();
    // A good load ends in stt-status-changed and a failed one in model-loading-error.
    EXPECT_EQ(fixture.events(), (std::vector<std::string>{R"(model-loading {"modelId":"base-q5_1"})", "stt-status-changed null",
                                                          R"(model-loading {"modelId":"small-q5_1"})",
                                                          R"(model-loading-error {"modelId":"small-q5_1"})"}));
    EXPECT_NE(out.find("[murenta] modelo base-q5_1 carregado\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[murenta] falha ao carregar modelo small-q5_1: "), std::string::npos) << out;

    // Loaded describes the engine, installed the disk.
    fs::remove(models / "ggml-base-q5_1.bin");
    const std::string status = fixture.call("get_stt_status");
    // The base model is still the loaded one, so the failed load of the small model did not push
    // it out.
    EXPECT_EQ(status.rfind(R"({"loadedModel":"base-q5_1","models":[{"id":"base-q5_1",)", 0), 0u) << status;
    EXPECT_NE(status.find(R"("installed":false,"loaded":true})"), std::string::npos) << status;
    EXPECT_EQ(fixture.call("unload_model"), "null");
    EXPECT_EQ(fixture.call("get_stt_status").rfind(R"({"loadedModel":null,)", 0), 0u);
}

}  // namespace
}  // namespace murenta
