-- A module of the bundle, found by require through the engine's file access.
local M = {}

function M.wave(n)
  local xs, ys = {}, {}
  for i = 0, n do
    xs[#xs + 1] = i * 30
    ys[#ys + 1] = (i % 2 == 0) and 20 or 140
  end
  return xs, ys
end

return M
