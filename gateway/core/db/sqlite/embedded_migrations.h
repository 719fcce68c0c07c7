// The migration files of the shared database, compiled into the executable from the migrations directory.
#pragma once

#include <span>

#include "base/embedded_file.h"

namespace tolm::gateway::core::sqlite {

// Every file of the directory "migrations", in ascending name order.
std::span<const base::EmbeddedFile> EmbeddedMigrations();

}  // namespace tolm::gateway::core::sqlite
