-- The demonstration script: "demo.start" runs start().
local helper = require("helper")

-- The channels the test names in application variables.
local function out_channel() return hme.get_value("luademo.out") end
local function in_channel() return hme.get_value("luademo.in") end

function start(args)
  -- Environment, variables of several kinds.
  local w, h = hme.env("screen_width"), hme.env("screen_height")
  hme.set_value("title", string.format("%s %dx%d", hme.env("target_os"), w, h))
  hme.set_value("n.int", 41, "n.flag", true, "n.text", "hello")
  local i, f, t = hme.get_value("n.int", "n.flag", "n.text")
  hme.set_value("n.sum", i + f, "n.echo", t)

  -- Move a control, clone five dots and delete two of them.
  hme.move_control("box", 100, 40)
  for k = 1, 5 do
    hme.clone_control("dot", "dot" .. k, "Dash", {x = 20 + k * 50, y = 420, hidden = 0})
  end
  hme.delete_control("dot2")
  hme.delete_control("dot4")

  -- A fourth row for the table, and its first cell's geometry.
  hme.set_table_attrs("laps", {rows = 4})
  local c = hme.get_table_cell_attrs("laps", 1, 1)
  hme.set_value("cell", string.format("cell %d,%d %dx%d", c.x, c.y, c.width, c.height))

  -- An event out on the channel the test reads.
  hme.send_event_data("demo.hello", "4s1 answer 1s0 who", {answer = 42, who = "lua"}, out_channel())

  -- A text updated every 50 ms, stopped after 10 calls.
  local ticks = 0
  local id
  id = hme.timer_set_interval(function()
    ticks = ticks + 1
    hme.set_value("ticker", "tick " .. ticks)
    if ticks == 10 then hme.timer_clear_interval(id) end
  end, 50)

  -- A Lua tween moves the slider; its completion shows in a text.
  hme.animation_create_tween("luastep", function(t, b, c, d)
    return b + c * (t / d) * (t / d)
  end)
  local a = hme.animation_create(50, true, function(instance) hme.set_value("anim", "done") end)
  hme.animation_add_step(a, {key = "slider_x", from = "0", to = "360", duration = "300",
                             rate = "luastep"})
  hme.animation_trigger(a)

  -- The poly control's points.
  hme.set_value("poly_points", hme.poly_string(helper.wave(12)))

  -- A thread mirrors two incoming events into a variable.
  hme.thread_create(function()
    local seen = {}
    for n = 1, 2 do
      local ev = hme.receive_event(in_channel())
      seen[#seen + 1] = ev.name .. "=" .. tostring(ev.data and ev.data.code)
      hme.set_value("mirror", table.concat(seen, " "))
    end
  end)
end
