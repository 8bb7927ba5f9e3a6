function on_event() while true do end end
hme.timer_set_timeout(function() while true do pcall(function() while true do end end) end end, 1)
