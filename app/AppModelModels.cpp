// The models page's actions on the application model: download, update, download missing,
// update all, and stopping the engines around them.
#include <exception>

#include "app/AppModel.hpp"

namespace lark {
using runtime::Task;
using runtime::TaskHandle;

Task<> AppModel::stopEngines() {
    prewarmTask.get().cancel();
    prewarmTask = TaskHandle{};
    co_await engineLeases.stop(Engines::both());
}

Task<> AppModel::downloadModel(ModelID id) { co_await runModelAction(ModelAction::download, id); }
Task<> AppModel::updateModel(ModelID id) { co_await runModelAction(ModelAction::update, id); }
Task<> AppModel::downloadMissingModels() {
    co_await runModelAction(ModelAction::downloadMissing, ModelID::whisper);
}
Task<> AppModel::updateAllModels() {
    co_await runModelAction(ModelAction::updateAll, ModelID::whisper);
}

Task<> AppModel::runModelAction(ModelAction action, ModelID id) {
    if (!canManageModels()) co_return;  // the engines are not touched
    const Liveness alive = life();
    co_await stopEngines();
    if (alive.expired()) co_return;

    // A dictation or a meeting may have started while the engines stopped: then no run.
    if (canManageModels()) {
        Task<> job;
        switch (action) {
            case ModelAction::download:
                if (downloads.installStatus(id) == InstallStatus::notInstalled) job = downloads.download(id);
                break;
            case ModelAction::update:
                if (downloads.installStatus(id) == InstallStatus::outdated) job = downloads.update(id);
                break;
            case ModelAction::downloadMissing:
                job = downloads.downloadMissing();
                break;
            case ModelAction::updateAll:
                job = downloads.updateOutdated();
                break;
        }
        if (job) {
            try {
                co_await downloads.runTracked(std::move(job));
            } catch (const std::exception&) {
                // a failed run shows itself in the download state; a cancelled one is silent
            }
            if (alive.expired()) co_return;
        }
    }
    // The engines are unloaded again, run or not; a flow that started meanwhile keeps them until
    // its own last use.
    co_await engineLeases.unloadWhenFree(Engines::both());
}

}  // namespace lark
