-- wrk script: POST /api/v1/heartbeat, rotating through 200 devices that each
-- report 20 of 400 repositories (the workload of workload.h). The token comes
-- from FERNCOT_BENCH_TOKEN, so it never shows on a command line.
local devices, perDevice, repos = 200, 20, 400
local token = os.getenv("FERNCOT_BENCH_TOKEN") or ""

local threadCount = 0
function setup(thread)
  thread:set("first", threadCount)
  threadCount = threadCount + 1
end

local bodies = {}
local nextDevice = 0

function init(args)
  for d = 0, devices - 1 do
    local ps = {}
    for j = 0, perDevice - 1 do
      local r = (d * 7 + j) % repos
      ps[#ps + 1] = string.format(
        '{"project_key":"git@code.example:team/repo-%d.git","name":"repo-%d","branch":"main",' ..
        '"ahead":%d,"behind":%d,"dirty":%s,"last_fetch_at":"2025-03-01T10:05:09+02:00",' ..
        '"local_path":"/home/dev/src/repo-%d"}',
        r, r, j % 3, j % 5, (j % 2 == 0) and "true" or "false", r)
    end
    bodies[d] = string.format('{"device_id":"dev-%d","name":"Device %d","os":"linux","projects":[%s]}',
                              d, d, table.concat(ps, ","))
  end
  -- Threads start at different devices (27 is prime to 200).
  nextDevice = ((first or 0) * 27) % devices
end

local headers = {
  ["Authorization"] = "Bearer " .. token,
  ["Content-Type"] = "application/json",
}

function request()
  local body = bodies[nextDevice]
  nextDevice = (nextDevice + 1) % devices
  return wrk.format("POST", "/api/v1/heartbeat", headers, body)
end
