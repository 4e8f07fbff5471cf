-- POST one JPEG frame per request: wrk -s bench/frame/post.lua URL
-- The frame file comes from the environment variable LQ_FRAME.
local path = os.getenv("LQ_FRAME")
local f = assert(io.open(path, "rb"))
local frame = f:read("*a")
f:close()

wrk.method = "POST"
wrk.body = frame
wrk.headers["Content-Type"] = "image/jpeg"

local bad = 0
function response(status, headers, body)
  if status ~= 200 then bad = bad + 1 end
end

function done(summary, latency, requests)
  io.write(string.format("non-200 replies: %d\n", bad))
end
