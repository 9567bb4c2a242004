/*
 * Loads the task rewards and the products from two JSON array files into maps keyed by id,
 * stopping at the first file that cannot be read or parsed.
 */
#include "sandbox.hpp"

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "utils/json.hpp"

namespace hp::devplatform {
namespace {

template <class T>
Result<List<T>> readList(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error(fmt::format("cannot read {}", path));
  std::stringstream text;
  text << in.rdbuf();
  List<T> list;
  // The path is put in front of the parser's message, which would not tell which of the two files
  // is at fault.
  if (Error err = utils::ReadJSON(text.str(), list)) return Error(fmt::format("{}: {}", path, err.message()));
  return list;
}

}  // namespace

Result<Sandbox> LoadSandbox(const std::string& dir) {
  Sandbox sandbox;
  Result<List<TaskRewards>> tasks = readList<TaskRewards>(dir + "/tasks.json");
  if (!tasks.ok()) return tasks.error();
  // Assignment replaces an earlier entry, so the last of several with the same TaskId wins;
  // products behave alike.
  for (const TaskRewards& t : tasks.value()) sandbox.taskRewards[t.TaskId] = t.Rewards;
  Result<List<coreservice::shop::Shop_Item>> products = readList<coreservice::shop::Shop_Item>(dir + "/products.json");
  if (!products.ok()) return products.error();
  for (const auto& p : products.value()) sandbox.products[p.ProductId] = p;
  return sandbox;
}

}  // namespace hp::devplatform
