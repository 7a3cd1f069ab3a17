// The names of the project a listener runs in, for the project history of
// its identity record: the git repository that holds the working folder and
// its origin remote's name, else the folder's own name. Keeps no state;
// callable from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel {

namespace fs = std::filesystem;

std::optional<std::string> git_root_name(const fs::path& dir);
std::optional<std::string> git_remote_name(const fs::path& dir);
std::optional<std::string> repo_name_from_url(std::string_view url);
std::vector<std::string> current_projects();

}  // namespace qel
