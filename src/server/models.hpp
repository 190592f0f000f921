// The project data model: the records of a media project's meta.json and data.json (with its
// assets) and of its storyboard.json, each with its one JSON form. Include this header for all
// of them, or the single headers under server/models/ for a part.
//
// Files are written with storage::save_json_atomic (pretty) and read with storage::load_json;
// HTTP bodies with req.json<T>() and http::json_response (compact). The records are plain
// values and safe to share between threads once built.
#pragma once

#include "server/models/asset.hpp"
#include "server/models/project.hpp"
#include "server/models/storyboard.hpp"
