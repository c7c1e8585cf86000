import { h, type Component, type FunctionalComponent } from 'vue'
import * as lucide from 'lucide-vue-next'

// The desk's icon set, used by every page by name. The kit already draws some
// of these names for its own pieces; they are the same components here, so a
// name means one drawing everywhere. Outline icons are 20 px with a 1.5 stroke;
// the `Duo` variants are the same shapes filled two-tone (the back layer at
// half opacity), shown while a navigation entry is active.

export interface IconProps {
  size?: number | string
}

type LucideIcon = Component

function outline(icon: LucideIcon, name: string): FunctionalComponent<IconProps> {
  const drawn: FunctionalComponent<IconProps> = (props, { attrs }) =>
    h(icon, { size: props.size ?? 20, strokeWidth: 1.5, 'aria-hidden': 'true', ...attrs })
  drawn.props = ['size']
  drawn.displayName = name
  return drawn
}

function duo(icon: LucideIcon, name: string): FunctionalComponent<IconProps> {
  const drawn: FunctionalComponent<IconProps> = (props, { attrs }) =>
    h(icon, {
      size: props.size ?? 20,
      strokeWidth: 1.5,
      fill: 'currentColor',
      'fill-opacity': 0.5,
      'aria-hidden': 'true',
      'data-duo': '',
      ...attrs,
    })
  drawn.props = ['size']
  drawn.displayName = name
  return drawn
}

export * from '@kit/icons'

export const IcToday = outline(lucide.Sun, 'IcToday')
export const IcTodayDuo = duo(lucide.Sun, 'IcTodayDuo')
export const IcGroups = outline(lucide.UsersRound, 'IcGroups')
export const IcMessages = outline(lucide.MessageCircle, 'IcMessages')
export const IcMessagesDuo = duo(lucide.MessageCircle, 'IcMessagesDuo')
export const IcOverview = outline(lucide.Compass, 'IcOverview')
export const IcOverviewDuo = duo(lucide.Compass, 'IcOverviewDuo')
export const IcPeople = outline(lucide.Users, 'IcPeople')
export const IcReports = outline(lucide.Presentation, 'IcReports')
export const IcReportsDuo = duo(lucide.Presentation, 'IcReportsDuo')
export const IcSettings = outline(lucide.Settings, 'IcSettings')
export const IcSettingsDuo = duo(lucide.Settings, 'IcSettingsDuo')
export const IcPhone = outline(lucide.Phone, 'IcPhone')
export const IcTag = outline(lucide.Tag, 'IcTag')
export const IcStudent = outline(lucide.GraduationCap, 'IcStudent')
export const IcUserCross = outline(lucide.UserX, 'IcUserCross')
export const IcLeadDuo = duo(lucide.UserPlus, 'IcLeadDuo')
export const IcDiploma = outline(lucide.Award, 'IcDiploma')
export const IcMedal = outline(lucide.Medal, 'IcMedal')
export const IcMedalDuo = duo(lucide.Medal, 'IcMedalDuo')
export const IcCallDuo = duo(lucide.PhoneCall, 'IcCallDuo')
export const IcStar = outline(lucide.Star, 'IcStar')
export const IcAlarm = outline(lucide.AlarmClock, 'IcAlarm')
export const IcStopwatch = outline(lucide.Timer, 'IcStopwatch')
export const IcShield = outline(lucide.Shield, 'IcShield')
export const IcShieldWarn = outline(lucide.ShieldAlert, 'IcShieldWarn')
export const IcShieldQuestion = outline(lucide.ShieldQuestion, 'IcShieldQuestion')
export const IcLock = outline(lucide.Lock, 'IcLock')
export const IcTarget = outline(lucide.Target, 'IcTarget')
export const IcBoltDuo = duo(lucide.Zap, 'IcBoltDuo')
export const IcAdd = outline(lucide.CirclePlus, 'IcAdd')
export const IcPlus = outline(lucide.Plus, 'IcPlus')
export const IcPen = outline(lucide.Pen, 'IcPen')
export const IcTrash = outline(lucide.Trash2, 'IcTrash')
export const IcFilter = outline(lucide.Filter, 'IcFilter')
export const IcCopy = outline(lucide.Copy, 'IcCopy')
export const IcLogout = outline(lucide.LogOut, 'IcLogout')
export const IcList = outline(lucide.List, 'IcList')
export const IcChecklist = outline(lucide.ListChecks, 'IcChecklist')
export const IcChecklistDuo = duo(lucide.ListChecks, 'IcChecklistDuo')
export const IcKanban = outline(lucide.SquareKanban, 'IcKanban')
export const IcKanbanDuo = duo(lucide.SquareKanban, 'IcKanbanDuo')
export const IcArrowRight = outline(lucide.ArrowRight, 'IcArrowRight')
export const IcArrowLeft = outline(lucide.ArrowLeft, 'IcArrowLeft')
export const IcArrowUp = outline(lucide.ArrowUp, 'IcArrowUp')
export const IcArrowDown = outline(lucide.ArrowDown, 'IcArrowDown')
export const IcChevronRight = outline(lucide.ChevronRight, 'IcChevronRight')
export const IcMoon = outline(lucide.Moon, 'IcMoon')
export const IcSun = outline(lucide.Sun, 'IcSun')
export const IcHelp = outline(lucide.CircleHelp, 'IcHelp')
export const IcGraphUp = outline(lucide.TrendingUp, 'IcGraphUp')
export const IcChart = outline(lucide.ChartColumn, 'IcChart')
export const IcGlobal = outline(lucide.Globe, 'IcGlobal')
export const IcSparkles = outline(lucide.Sparkles, 'IcSparkles')
export const IcSparklesDuo = duo(lucide.Sparkles, 'IcSparklesDuo')
export const IcMagic = outline(lucide.WandSparkles, 'IcMagic')
export const IcBuilding = outline(lucide.Building2, 'IcBuilding')
export const IcImport = outline(lucide.Import, 'IcImport')
export const IcPaperclip = outline(lucide.Paperclip, 'IcPaperclip')
export const IcTemplate = outline(lucide.LayoutTemplate, 'IcTemplate')
export const IcTemplateDuo = duo(lucide.LayoutTemplate, 'IcTemplateDuo')
export const IcCrown = outline(lucide.Crown, 'IcCrown')
export const IcArchive = outline(lucide.Archive, 'IcArchive')
export const IcPulse = outline(lucide.Activity, 'IcPulse')
export const IcHeart = outline(lucide.Heart, 'IcHeart')
export const IcHourglass = outline(lucide.Hourglass, 'IcHourglass')
export const IcDialog = outline(lucide.MessageSquareText, 'IcDialog')
export const IcMegaphone = outline(lucide.Megaphone, 'IcMegaphone')
export const IcMegaphoneDuo = duo(lucide.Megaphone, 'IcMegaphoneDuo')
export const IcPodium = outline(lucide.Trophy, 'IcPodium')
export const IcPodiumDuo = duo(lucide.Trophy, 'IcPodiumDuo')
export const IcMicrophone = outline(lucide.Mic, 'IcMicrophone')
export const IcPlay = outline(lucide.Play, 'IcPlay')
export const IcMonitor = outline(lucide.Monitor, 'IcMonitor')

// Shell-only drawings that are not part of the named set.
export const IcMagnifier = outline(lucide.Search, 'IcMagnifier')
export const IcFourSquares = outline(lucide.LayoutGrid, 'IcFourSquares')
export const IcLanguages = outline(lucide.Languages, 'IcLanguages')
export const IcCloudWarning = outline(lucide.CloudAlert, 'IcCloudWarning')
export const IcCloud = outline(lucide.Cloud, 'IcCloud')
export const IcCloudCheck = outline(lucide.CloudCheck, 'IcCloudCheck')
export const IcCloudOff = outline(lucide.CloudOff, 'IcCloudOff')
export const IcEnterKey = outline(lucide.CornerDownLeft, 'IcEnterKey')
export const IcSidebar = outline(lucide.PanelLeftClose, 'IcSidebar')
export const IcSidebarOpen = outline(lucide.PanelLeftOpen, 'IcSidebarOpen')
