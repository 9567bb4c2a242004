/*
 * Fits ConsulRegisterPlugin to the RPC server's plugin interface and owns it, so releasing the
 * last reference to the adapter stops the plugin's threads and waits for them.
 */
#include "registry/server_plugin.hpp"

namespace hp::registry {
namespace {

class Adapter final : public rpc::Plugin {
 public:
  explicit Adapter(std::unique_ptr<ConsulRegisterPlugin> plugin) : plugin_(std::move(plugin)) {}
  Error Register(const std::string& name, const std::string& metadata) override {
    return plugin_->Register(name, metadata);
  }
  Error Unregister(const std::string& name) override { return plugin_->Unregister(name); }
  bool HandleConnAccept() override {
    plugin_->HandleConnAccept();
    return true;  // counted, never refused
  }
  // Both arguments are ignored, because calls are counted for the plugin as a whole.
  void PreCall(std::string_view, std::string_view) override { plugin_->PreCall(); }

 private:
  std::unique_ptr<ConsulRegisterPlugin> plugin_;
};

}  // namespace

std::shared_ptr<rpc::Plugin> ServerPlugin(std::unique_ptr<ConsulRegisterPlugin> plugin) {
  return std::make_shared<Adapter>(std::move(plugin));
}

}  // namespace hp::registry
