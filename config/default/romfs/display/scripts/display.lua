-- The display's engine application: answers the events the display sends while it reads its
-- configuration and while it runs. Controls are clones of the model's templates in the layer
-- "page"; the menu, its popup and the numeric editor are layers of their own that stay hidden
-- until the menu logic shows them. Answers go out on channel "hmout".

local OUT = "hmout"
local PAGE_LAYER = "page"
local MENU_LINES = 8

-- What the application knows of each clone: template, page, value formatting.
local clones = {}
local clone_order = {}
local last = nil -- the clone that the following ctrl_setpos and ctrl_setvar belong to
local vtabs = {}
local last_vtab = nil
local page_bg = {}
local config_page = 0
local shown_page = 0
local config_done = false
local init_reported = false
local painting = true

-- The engine draws what changed when it is asked to: once per event that changed something,
-- and not while the display holds painting back (a page switch in progress). The request has no
-- area, so that only the controls that changed are drawn again.
local function redraw()
  if painting then
    hme.send_event("hme.redraw")
  end
end

-- After a layer was shown or hidden, or the page switched: the whole screen.
local function redraw_all()
  if painting then
    hme.redraw(0, 0, hme.env("screen_width"), hme.env("screen_height"))
  end
end

-- A problem of the configuration the application was sent: the display logs it ("err_msg").
local function report(text)
  hme.send_event_data("err_msg", "1s0 text", {text = "display app: " .. text}, OUT)
end

local function data(args)
  return args.context_event_data or {}
end

local function key(name, var)
  return PAGE_LAYER .. "." .. name .. "." .. var
end

-- An RGB colour with a full alpha, as the engine's unsigned 32-bit colour.
local function opaque(rgb)
  return 0xFF000000 + bit32.band(rgb or 0, 0xFFFFFF)
end

local function vtab_text(name, v)
  local t = name and vtabs[name]
  if not t then
    return nil
  end
  local k = math.floor(v + 0.5)
  return t.entries[k] or t.default
end

local function number_text(v, decimals)
  return string.format("%." .. (decimals or 0) .. "f", v)
end

local function set_visible(name, cl)
  local on
  if cl.area then
    on = cl.shown -- an alarm comes and goes with the alarm events only
  else
    on = (cl.page == 0 or cl.page == shown_page) and not cl.popup_hidden
  end
  hme.set_control_attrs(name, {hidden = on and 0 or 1})
end

local function set_background(colour)
  hme.set_value("bg_color", colour)
end

local function show_page(page)
  shown_page = page
  if page_bg[page] then
    set_background(page_bg[page])
  end
  for _, name in ipairs(clone_order) do
    set_visible(name, clones[name])
  end
  hme.send_event_data("page", "2s1 page", {page = page}, OUT)
  redraw_all()
end

-- ---- Start and end --------------------------------------------------------------------------

function app_init(args)
  if not init_reported then
    init_reported = true
    hme.send_event("app_init", OUT)
  end
end

function cfg_finished(args)
  config_done = true
  show_page(config_page)
end

-- ---- Pages, background, painting ------------------------------------------------------------

function glob_setvar(args)
  local d = data(args)
  if d.BG_COLOR then
    -- While the configuration is read the colour belongs to the page being read.
    if config_done then
      set_background(opaque(d.BG_COLOR))
      redraw()
    else
      page_bg[config_page] = opaque(d.BG_COLOR)
    end
  end
end

function scrn_show(args)
  local d = data(args)
  if not d.idx then
    return
  end
  if not config_done then
    config_page = d.idx
    return
  end
  show_page(d.idx)
end

function paint_off(args)
  painting = false
end

function paint_on(args)
  painting = true
  redraw_all()
end

-- ---- Controls -------------------------------------------------------------------------------

local TEMPLATES = {Value = true, Label = true, Bar = true, Gauge = true, HBar = true,
                   BootLogo = true, tbg = true}
-- The templates whose widget draws a scale with threshold colours.
local SCALED = {Gauge = true, HBar = true}

-- The alarm templates with the frame colour numbers of their widget: red until the
-- configuration gives another, grey while the alarm's input has timed out.
local ALARM_TEMPLATES = {ClassicAlarm = {red = 3, grey = 9}, ModernAlarm = {red = 2, grey = 8}}
local BOXES = {"lower_box", "color_box", "upper_box"}
local TEXTS = {"lower_text", "color_text", "upper_text"}

local function name_free(name)
  if clones[name] then
    report("control " .. name .. " exists")
    return false
  end
  return true
end

local function new_clone(name, cl)
  clones[name] = cl
  clone_order[#clone_order + 1] = name
  last = name
end

-- The frame colour of each colour area, and the text colour that reads on that frame (the
-- template lists one per frame colour number).
local function set_boxes(name, cl)
  local t = ALARM_TEMPLATES[cl.templ]
  for i, var in ipairs(BOXES) do
    local n = cl.timed_out and t.grey or cl.box[i]
    hme.set_value(key(name, var), n, key(name, TEXTS[i]), cl.text_colours[n] or -1)
  end
end

local function numbers(text)
  local out = {}
  for n in string.gmatch(text or "", "[^,]+") do
    out[#out + 1] = tonumber(n)
  end
  return out
end

-- An alarm of an area: made hidden at the area's place (two areas side by side along the
-- bottom of the screen, the next two above them), drawn by its template from the clone's
-- variables, which the template gives in the widget's formats.
local function create_alarm(area, src, dest)
  local t = ALARM_TEMPLATES[src]
  if not t then
    report("no template " .. src)
    return
  end
  local cl = {templ = src, page = config_page, area = area, shown = false, timed_out = false,
              box = {t.red, t.red, t.red}}
  new_clone(dest, cl)
  hme.clone_control(src, dest, PAGE_LAYER,
                    {x = 16 + (area % 2) * 428, y = 404 - math.floor(area / 2) * 68, hidden = 1})
  cl.text_colours = numbers(hme.get_value(key(dest, "text_colours")))
  hme.set_value(key(dest, "value"), 0, key(dest, "text"), "", key(dest, "icon_idx"), 0,
                key(dest, "icon_color"), 1, key(dest, "reset"), 1)
  set_boxes(dest, cl)
end

function ctrl_create(args)
  local d = data(args)
  last = nil
  if d.src == nil or d.dest == nil or not name_free(d.dest) then
    return
  end
  if d.area ~= nil then
    create_alarm(d.area, d.src, d.dest)
    return
  end
  if d.x == nil then
    return
  end
  if not TEMPLATES[d.src] then
    report("no template " .. d.src)
    return
  end
  local cl = {templ = d.src, page = config_page, decimals = 0, min = 0, max = 100}
  new_clone(d.dest, cl)
  local blank = (d.src == "Value" or d.src == "Bar" or d.src == "HBar") and "---" or ""
  hme.set_value(key(d.dest, "text"), blank, key(d.dest, "label"), "", key(d.dest, "unit"), "",
                key(d.dest, "title"), "", key(d.dest, "barw"), 0, key(d.dest, "cfg"), 0)
  -- The value only once the clone has the template's own variable: made here first, it would
  -- be an integer, and every fraction the display sends would be cut off.
  hme.clone_control(d.src, d.dest, PAGE_LAYER, {x = d.x, y = d.y, hidden = 1})
  hme.set_value(key(d.dest, "value"), 0)
end

-- Font sizes that follow the control's height.
local function sizes(name, cl)
  local h = cl.h or 0
  if cl.templ == "Value" then
    -- The value gets what the title band (a line of the title font and 21 pixels) leaves of the
    -- box, so that a low box does not cut its digits.
    local tsize = math.max(14, math.floor(h / 9))
    local room = h - 4 - (math.floor(tsize * 1.17) + 21)
    hme.set_value(key(name, "fsize"), math.max(10, math.min(math.floor(h * 0.42), math.floor(room * 0.85))),
                  key(name, "tsize"), tsize)
  elseif cl.templ == "Label" then
    hme.set_value(key(name, "fsize"), math.max(12, math.floor(h * 2 / 3)))
  elseif cl.templ == "Gauge" then
    hme.set_value(key(name, "fsize"), math.max(12, math.floor(math.min(cl.w or 0, h) / 10)),
                  key(name, "tsize"), math.max(14, math.floor(h / 14)))
  end
end

function ctrl_setpos(args)
  local d = data(args)
  if not last or not d.width then
    return
  end
  local cl = clones[last]
  cl.w, cl.h = d.width, d.height
  sizes(last, cl)
  hme.set_control_attrs(last, {width = d.width, height = d.height})
end

-- The title: the label, with the unit where the value is shown without it.
local function title(name, cl)
  local label = cl.label or ""
  if cl.unit and cl.unit ~= "" and not SCALED[cl.templ] then
    label = label .. " [" .. cl.unit .. "]"
  end
  hme.set_value(key(name, "title"), label)
end

-- A threshold puts the colour area beyond it in force.
local function set_threshold(name, var, v)
  hme.set_value(key(name, var .. "_limit"), 1, key(name, var .. "_value"), v)
end

-- A variable of an alarm: a frame colour is kept for the end of a time-out; the others go to
-- the clone's variables as they are.
local function alarm_setvar(name, cl, var, v)
  for i, box in ipairs(BOXES) do
    if var == box then
      cl.box[i] = v
      set_boxes(name, cl)
      return
    end
  end
  if var == "lower" or var == "upper" then
    set_threshold(name, var, v)
  else
    hme.set_value(key(name, var), v)
  end
end

-- The scale of a gauge or bar (its ticks as the configuration lists them) from min to max; the
-- thresholds the control was given put the colours of the areas beyond them in force.
local function set_scale(name, cl)
  hme.set_value(key(name, "ticks"), cl.ticks or "", key(name, "value_min"), cl.min,
                key(name, "value_max"), cl.max, key(name, "lower_limit"), 0,
                key(name, "upper_limit"), 0)
  for _, var in ipairs({"lower", "upper"}) do
    if cl[var] then
      set_threshold(name, var, cl[var])
    end
  end
  if cl.templ == "Gauge" then
    local unit = (cl.unit and cl.unit ~= "") and (" " .. cl.unit) or ""
    hme.set_value(key(name, "gtext"), "<channel value>" .. unit, key(name, "decimals"),
                  cl.decimals)
  end
end

function ctrl_setvar(args)
  local d = data(args)
  if not last then
    return
  end
  local cl = clones[last]
  if cl.area then
    for var, v in pairs(d) do
      alarm_setvar(last, cl, var, v)
    end
    return
  end
  for var, v in pairs(d) do
    if var == "decimals" then
      cl.decimals = math.max(0, math.min(6, math.floor(v)))
    elseif var == "min" then
      cl.min = v
    elseif var == "max" then
      cl.max = v
    elseif var == "vtab" then
      cl.vtab = v
    elseif var == "lower" or var == "upper" or var == "ticks" then
      cl[var] = v
    elseif var == "label" or var == "unit" then
      cl[var] = v
      title(last, cl)
    else
      hme.set_value(key(last, var), v)
    end
  end
  if SCALED[cl.templ] then
    set_scale(last, cl)
  end
end

local function set_value(name, cl, v)
  if cl.area then
    hme.set_value(key(name, "value"), v)
    return
  end
  local text = vtab_text(cl.vtab, v) or number_text(v, cl.decimals)
  if cl.templ == "HBar" and cl.unit and cl.unit ~= "" then
    text = text .. " " .. cl.unit
  end
  hme.set_value(key(name, "text"), text, key(name, "value"), v)
  if cl.templ == "Bar" then
    local span = cl.max - cl.min
    local share = span ~= 0 and (v - cl.min) / span or 0
    if share ~= share then
      share = 0
    end
    share = math.max(0, math.min(1, share))
    hme.set_value(key(name, "barw"), math.floor(share * (cl.w or 0)))
  end
end

function ctrl_value(args)
  for name, v in pairs(data(args)) do
    local cl = clones[name]
    if cl and type(v) == "number" then
      set_value(name, cl, v)
    end
  end
  redraw()
end

function ctrl_visible(args)
  for name, v in pairs(data(args)) do
    local cl = clones[name]
    if cl and not cl.area then
      cl.popup_hidden = v == 0
      set_visible(name, cl)
    end
  end
  redraw()
end

function ctrl_timeout(args)
  local d = data(args)
  if d.ctrl and clones[d.ctrl] and not clones[d.ctrl].area then
    hme.set_value(key(d.ctrl, "text"), "---")
    redraw()
  end
end

function ctrl_zindex(args)
  local d = data(args)
  if d.ctrl and clones[d.ctrl] then
    hme.set_control_attrs(d.ctrl, {zindex = d.index})
  end
end

-- ---- Alarms -------------------------------------------------------------------------------

local function alarm_of(d)
  local cl = d.ctrl and clones[d.ctrl]
  return cl and cl.area and cl or nil
end

local function set_shown(name, cl, on)
  cl.shown = on
  set_visible(name, cl)
end

-- An area shows one alarm at a time: showing one hides the others of its area.
function alarm_show(args)
  local d = data(args)
  local cl = alarm_of(d)
  if not cl then
    return
  end
  for _, name in ipairs(clone_order) do
    local other = clones[name]
    if other ~= cl and other.area == cl.area and other.shown then
      set_shown(name, other, false)
    end
  end
  set_shown(d.ctrl, cl, true)
  redraw()
end

function alarm_hide(args)
  local d = data(args)
  local cl = alarm_of(d)
  if cl then
    set_shown(d.ctrl, cl, false)
    redraw()
  end
end

-- An alarm whose input timed out shows a grey frame until the input sends again.
function alarm_timeout(args)
  local d = data(args)
  local cl = alarm_of(d)
  if cl then
    cl.timed_out = (d.timeout or 0) ~= 0
    set_boxes(d.ctrl, cl)
    redraw()
  end
end

-- ---- Verb tables ----------------------------------------------------------------------------

function vtab_create(args)
  local d = data(args)
  if d.name then
    vtabs[d.name] = {default = d.default, entries = {}}
    last_vtab = d.name
  end
end

function vtab_set(args)
  local d = data(args)
  if last_vtab and d.key then
    vtabs[last_vtab].entries[d.key] = d.val
  end
end

-- ---- Menu -----------------------------------------------------------------------------------

-- Pages of the menu: index -> {title, entries (position from 0) -> {click, disp, dec, text,
-- vtab, value, value_text}}.
local menus = {}
local menu_building = nil
local menu_shown = nil
local menu_focus = 0 -- line focused, from 1; 0 none
local menu_top = 0 -- entries scrolled away above the first line
local popup = nil -- the popup shown: {sel, choices, choice}

local function menu_count(m)
  local n = 0
  for pos in pairs(m.entries) do
    if pos + 1 > n then
      n = pos + 1
    end
  end
  return n
end

local function entry_value(e)
  if e.value_text then
    return e.value_text
  end
  if e.value == nil or e.disp == nil then
    return ""
  end
  return vtab_text(e.vtab, e.value) or number_text(e.value, e.dec)
end

local function menu_draw()
  local m = menu_shown and menus[menu_shown]
  if not m then
    return
  end
  local n = menu_count(m)
  if menu_focus > 0 then
    if menu_focus <= menu_top then
      menu_top = menu_focus - 1
    elseif menu_focus > menu_top + MENU_LINES then
      menu_top = menu_focus - MENU_LINES
    end
  end
  local values = {menu_title = m.title or ""}
  for line = 1, MENU_LINES do
    local e = m.entries[menu_top + line - 1]
    values["menu_text" .. line] = e and e.text or ""
    values["menu_value" .. line] = e and entry_value(e) or ""
  end
  hme.set_data(values)
  local line = menu_focus - menu_top
  if menu_focus > 0 and line >= 1 and line <= MENU_LINES and menu_focus <= n then
    hme.set_control_attrs("menu_focus", {hidden = 0, y = 48 + (line - 1) * 42})
  else
    hme.set_control_attrs("menu_focus", {hidden = 1})
  end
  redraw()
end

function menu_create(args)
  local d = data(args)
  if d.idx then
    menus[d.idx] = {title = d.title, entries = {}}
    menu_building = d.idx
  end
end

function menu_insert(args)
  local d = data(args)
  local m = menu_building and menus[menu_building]
  if m and d.idx then
    m.entries[d.idx] = {click = d.click, disp = d.disp, dec = d.dec, text = d.text}
  end
end

function menu_vtab(args)
  local d = data(args)
  local m = menu_building and menus[menu_building]
  if m and d.idx and m.entries[d.idx] then
    m.entries[d.idx].vtab = d.vtab
  end
end

function menu_show(args)
  local d = data(args)
  if not d.idx or not menus[d.idx] then
    return
  end
  menu_shown = d.idx
  menu_top = 0
  menu_focus = math.max(0, d.focus or 0)
  if menu_focus > menu_count(menus[d.idx]) then
    menu_focus = 0
  end
  menu_draw()
  hme.set_layer_attrs("menu", {hidden = 0})
  redraw_all()
  if menu_focus > 0 then
    hme.send_event_data("menu_focused", "1s1 line", {line = menu_focus}, OUT)
  end
end

function menu_hide(args)
  menu_shown = nil
  hme.set_layer_attrs("menu", {hidden = 1})
  redraw_all()
end

local function popup_draw()
  local labels = {}
  for i, c in ipairs(popup.choices) do
    labels[i] = (i == popup.choice and "> " or "  ") .. c.text .. (i == popup.choice and " <" or "  ")
  end
  hme.set_data({popup_buttons = table.concat(labels, "      ")})
  redraw()
end

local function popup_key(k)
  if popup.sel == 0 or #popup.choices == 0 then
    return
  end
  if k == 0 then
    hme.send_event_data("popup_selected", "1u1 choice", {choice = popup.choices[popup.choice].code},
                        OUT)
  else
    popup.choice = (popup.choice - 1 + k) % #popup.choices + 1
    popup_draw()
  end
end

function menu_key(args)
  local k = data(args).key
  if k == nil then
    return
  end
  if popup then
    popup_key(k)
    return
  end
  local m = menu_shown and menus[menu_shown]
  if not m then
    return
  end
  local n = menu_count(m)
  if k == 0 then
    if menu_focus > 0 then
      hme.send_event_data("menu_selected", "1s1 line", {line = menu_focus}, OUT)
    end
    return
  end
  if n == 0 then
    return
  end
  -- The focus moves over the lines of the page and wraps at both ends.
  local f = menu_focus == 0 and (k > 0 and 1 or n) or (menu_focus - 1 + k) % n + 1
  menu_focus = f
  menu_draw()
  hme.send_event_data("menu_focused", "1s1 line", {line = f}, OUT)
end

-- A changed entry of a menu page: the page is drawn again when it is the one shown.
local function menu_update(d, field, value)
  local m = d.idx and menus[d.idx]
  local e = m and d.element and m.entries[d.element]
  if e then
    e[field] = value
    if d.idx == menu_shown then
      menu_draw()
    end
  end
end

function menu_value(args)
  local d = data(args)
  menu_update(d, "value", d.value)
end

function menu_text(args)
  local d = data(args)
  menu_update(d, "value_text", d.text)
end

-- A text whose line breaks are written "<br>".
local function lines(text)
  return (string.gsub(text or "", "<br>", "\n"))
end

-- A popup with a title, a text, an image and up to two buttons ("next" answers 1, "prev" 2); one
-- without title and text closes it.
function menu_popup(args)
  local d = data(args)
  if (d.title or "") == "" and (d.text or "") == "" then
    popup = nil
    hme.set_layer_attrs("popup", {hidden = 1})
    redraw_all()
    return
  end
  popup = {sel = d.sel or 0, choices = {}, choice = 1}
  if (d.next or "") ~= "" then
    popup.choices[#popup.choices + 1] = {text = d.next, code = 1}
  end
  if (d.prev or "") ~= "" then
    popup.choices[#popup.choices + 1] = {text = d.prev, code = 2}
  end
  hme.set_data({popup_title = lines(d.title), popup_text = lines(d.text),
                popup_img = d.img or "", popup_title_size = math.max(12, d.titlesize or 22),
                popup_text_size = math.max(10, d.textsize or 18)})
  hme.set_control_attrs("popup_image", {hidden = (d.img or "") == "" and 1 or 0})
  hme.set_layer_attrs("popup", {hidden = 0})
  popup_draw()
  redraw_all()
end

-- The numeric editor. The logic places the digits of the unit's own popup: the rightmost
-- character at x 689, 47 pixels per digit, 16 for a decimal point. Here the field is the
-- leading-zero text followed by the number, in a monospaced font, so the cursor's x becomes the
-- index of a character counted from the right of the field.
local EDIT_CHAR_W = 24.08 -- advance of DejaVu Sans Mono at 40 pixels
local EDIT_CONFIRM = {[3] = "store?", [4] = "discard?"}

local function edit_cursor_index(pos, width)
  if pos < 0 or pos > 689 then
    return nil
  end
  local off = 689 - pos
  local from_right = math.floor(off / 47) + (off % 47 ~= 0 and 1 or 0)
  local index = width - 1 - from_right
  return index >= 0 and index or nil
end

-- The number after its leading-zero text, the cursor under the digit at pos; three empty texts
-- close it. In the confirm modes the title asks which of the two select does.
function menu_editnum(args)
  local d = data(args)
  local text, zeros = d.text or "", d.bg or ""
  if (d.title or "") == "" and text == "" and zeros == "" then
    hme.set_layer_attrs("editnum", {hidden = 1})
    redraw_all()
    return
  end
  local mode = d.cursor or 0
  local title = d.title or ""
  if EDIT_CONFIRM[mode] then
    title = title .. ": " .. EDIT_CONFIRM[mode]
  end
  hme.set_data({edit_title = title, edit_text = string.rep(" ", #zeros) .. text,
                edit_bg = zeros .. string.rep(" ", #text)})
  local index = edit_cursor_index(d.pos or -1, #zeros + #text)
  local x = index and 20 + math.floor(index * EDIT_CHAR_W + 0.5)
  -- A chosen digit (2) is underlined: up and down move the cursor. A digit being changed (1) is
  -- framed as well: up and down change it.
  local marked = x ~= nil and (mode == 1 or mode == 2)
  hme.set_control_attrs("edit_cursor", marked and {x = x, hidden = 0} or {hidden = 1})
  hme.set_control_attrs("edit_change", (marked and mode == 1) and {x = x - 2, hidden = 0} or {hidden = 1})
  hme.set_layer_attrs("editnum", {hidden = 0})
  redraw_all()
end
